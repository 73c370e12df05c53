/*
 * Lets a test started as root repeat itself as user 65534. rerun_unprivileged() takes the
 * `setpriv` line from unprivileged_wrapper(), adds this binary's path and a filter for the running
 * test, and waits for the outcome. In the child the same call finds a user other than root and
 * returns false, so the test body runs there.
 */
#include "support/unprivileged.hpp"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace lumra::test {
namespace {

constexpr uid_t unprivileged_id = 65534;

std::string current_test() {
  // This is null outside a running test, so the caller must be inside one.
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(test->test_suite_name()) + "." + test->name();
}

}  // namespace

std::vector<std::string> unprivileged_wrapper(const std::vector<gid_t>& groups) {
  const std::string id = std::to_string(unprivileged_id);
  // Groups 10 and 20 give "--groups=10,20"; with none, root's own groups are dropped.
  std::string member_of = "--clear-groups";
  for (std::size_t i = 0; i < groups.size(); ++i)
    member_of = (i == 0 ? "--groups=" : member_of + ",") + std::to_string(groups[i]);
  return {"setpriv", "--reuid=" + id, "--regid=" + id, member_of, "--"};
}

void give_to_unprivileged_user(const std::string& path) {
  if (::lchown(path.c_str(), unprivileged_id, unprivileged_id) != 0)
    throw std::runtime_error("cannot give " + path + " to the unprivileged user");
}

// A fresh process rather than a fork: the test binary may already run threads.
bool rerun_unprivileged() {
  if (::geteuid() != 0) return false;
  const std::string test = current_test();
  const std::vector<std::string> wrapper = unprivileged_wrapper();
  platform::Command rerun(wrapper.front());
  rerun.args({wrapper.begin() + 1, wrapper.end()})
      .arg(std::filesystem::read_symlink("/proc/self/exe"))
      .arg("--gtest_filter=" + test)
      .arg("--gtest_color=no");
  auto run = rerun.output();
  if (!run) {
    ADD_FAILURE() << "cannot run " << test << " as nobody: " << run.error();
    // The failure is already recorded, and the caller must not go on as root.
    return true;
  }
  // A filter that matched nothing, or a test that skipped, exits with 0 as well.
  EXPECT_TRUE(run->status.success() && run->out.find("[       OK ] " + test) != std::string::npos)
      << test << " as nobody:\n" << run->out << run->err;
  return true;
}

}  // namespace lumra::test
