// The real program asked to end by a signal (`kill PID`, Ctrl+C in the terminal that
// started it, a logout) runs the clean-up of closing the window: the git reads it
// started are stopped, not left running after it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace lumra::test {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to a minute, so that a fault fails the test instead of hanging it.
template <class Check>
bool within_a_minute(Check done) {
  for (auto until = std::chrono::steady_clock::now() + 1min; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms))
    if (done()) return true;
  return false;
}

TEST(Exit, ASignalToEndStopsTheGitReadsAndExitsAsClosingTheWindowDoes) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    TempHome home;
    const std::string repo = home / "repo";
    make_git_repo(repo, {"a.txt"});
    // Every git read in the repository, the boot's among them, reads its configuration
    // to the end of the FIFO, which never comes while a writer holds it.
    sh_in(repo, "mkfifo ../fifo && git config include.path \"$PWD/../fifo\"");
    put_file(home.settings_file(), compact(Json{{"projects", {{{"path", repo}, {"name", "repo"}}}}, {"active_project", repo}}));

    auto ide = platform::Command(LUMRA_IDE_BIN).std_in(platform::Stdio::null).std_out(platform::Stdio::null)
                   .std_err(platform::Stdio::null);
    for (const auto& [name, value] : home.env()) ide.env(name, value);
    auto child = ide.spawn();
    ASSERT_TRUE(child) << child.error();
    // Opened for writing only once git has it open to read, and held so that git reads on.
    platform::Fd writer;
    ASSERT_TRUE(within_a_minute([&] {
      writer = platform::Fd(::open((home / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      return !!writer;
    })) << "no git read the FIFO";
    auto running = gits_in(repo);
    ASSERT_FALSE(running.empty());

    ASSERT_TRUE(child->kill(signo));
    std::optional<platform::ExitStatus> ended;
    EXPECT_TRUE(within_a_minute([&] {
      auto status = child->try_wait();
      if (status && *status) ended = **status;
      return ended.has_value();
    })) << strsignal(signo) << ": the program did not end";
    if (!ended) {
      (void)child->kill(SIGKILL);
      (void)child->wait();
    }
    EXPECT_EQ(ended ? ended->code() : std::nullopt, 0) << strsignal(signo);
    for (pid_t git : running) EXPECT_TRUE(ends_soon(git)) << strsignal(signo) << ": git " << git << " outlived the program";
  }
}

}  // namespace
}  // namespace lumra::test
