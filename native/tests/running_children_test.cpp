#include "platform/running_children.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/process.hpp"
#include "platform/pump.hpp"
#include "support/temp_folder.hpp"

namespace lumra::platform {
namespace {

using test::TempFolder;

Command sh(const std::string& script) { return Command("/bin/sh").args({"-c", script}); }

// Waits (up to a minute) until the table holds `count` children of the kind. A child's
// own sign that it runs is not enough: it may come before pump() has entered it.
bool table_holds(RunningKind kind, std::size_t count) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1); std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    if (running_count(kind) == count) return true;
  return false;
}

// The exit's stop reaches the reads still running and nothing else.
TEST(RunningChildren, EndRunningReadsStopsOnlyReads) {
  TempFolder temp;
  const std::string started = temp / "started";
  auto other = sh("exec sleep 30").spawn();
  ASSERT_TRUE(other) << other.error();
  std::optional<std::expected<Output, std::string>> read;
  std::thread reader([&] {
    read = sh("echo $$ > " + started + ".new && mv " + started + ".new " + started + "; exec sleep 30")
               .group(Group::new_session)
               .read_limit(std::chrono::minutes(10))
               .output();
  });
  // Its shell has started its own session (so the group is there to signal) and it is entered.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !std::filesystem::exists(started) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(table_holds(RunningKind::read, 1));
  end_running_reads();
  reader.join();
  ASSERT_TRUE(read && *read) << (read ? read->error() : "no read");
  EXPECT_FALSE((*read)->timed_out);
  EXPECT_EQ((*read)->status.signal(), SIGTERM);
  auto still = other->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "a child that is no read was stopped";
  (void)other->kill();
  (void)other->wait();
}

// pump() of a script on a thread of its own. The script is ready once it has written
// the file `ready` (its shell's number, then that of the `sleep` it started in its group).
class Pumped {
 public:
  Pumped(const TempFolder& temp, const std::string& name, const std::string& body, PumpOptions options)
      : ready_(temp / name), options_(options) {
    auto child = sh(body + " sleep 30 & echo $$ $! > " + ready_ + ".new && mv " + ready_ + ".new " + ready_ + "; " +
                    "while :; do sleep 0.1; done")
                     .group(Group::own)
                     .std_in(Stdio::null)
                     .std_out(Stdio::piped)
                     .std_err(Stdio::piped)
                     .spawn();
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    thread_ = std::thread([this] { result_ = pump(*child_, options_); });
  }
  ~Pumped() {
    if (thread_.joinable()) {
      (void)child_->kill_group(SIGKILL);
      thread_.join();
    }
  }

  // The shell's and the sleep's numbers once it is ready (none after 60 s).
  std::optional<std::pair<pid_t, pid_t>> ready() const {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1); std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      std::istringstream numbers(test::file_bytes(ready_));
      pid_t shell = 0, sleep = 0;
      if (numbers >> shell >> sleep) return std::pair{shell, sleep};
    }
    return std::nullopt;
  }
  std::expected<Output, std::string> finish() {
    thread_.join();
    return *result_;
  }

 private:
  std::string ready_;
  PumpOptions options_;
  std::optional<Child> child_;
  std::optional<std::expected<Output, std::string>> result_;
  std::thread thread_;
};

// A run nobody waits for any more goes with its whole group: SIGTERM, and SIGKILL
// for what is still running after the grace.
TEST(RunningChildren, EndRunningRunsEndsEachRunWithItsGroupKillingWhatOutlastsTheGrace) {
  TempFolder temp;
  const PumpOptions run{.whole_group = true, .ended_at_exit = true};
  struct Case {
    std::string body;
    std::chrono::milliseconds grace;
    int ended_by;
  };
  const Case cases[] = {
      // The grace is no wait: the call returns once the run has ended.
      {"", std::chrono::minutes(10), SIGTERM},
      // Ignored, as by the sleep too.
      {"trap '' TERM;", std::chrono::milliseconds(100), SIGKILL},
  };
  for (const auto& [body, grace, ended_by] : cases) {
    Pumped tool(temp, "run" + std::to_string(ended_by), body, run);
    auto ready = tool.ready();
    ASSERT_TRUE(ready) << body;
    ASSERT_TRUE(table_holds(RunningKind::run, 1)) << body;
    end_running_runs(grace);
    auto ran = tool.finish();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status.signal(), ended_by) << body;
    EXPECT_TRUE(test::ends_soon(ready->second)) << body << ": the sleep outlived its run";
  }
}

// A child that is no run, a read among them, keeps running: it is the one to answer
// the signal the test sends it afterwards, which it could not had it been ended.
TEST(RunningChildren, EndRunningRunsLeavesEveryOtherChildAlone) {
  TempFolder temp;
  const std::string traps = "trap 'echo term; exit 3' TERM; trap 'echo winch; exit 4' WINCH;";
  const PumpOptions others[] = {{.whole_group = true}, {.read_limit = std::chrono::minutes(10), .whole_group = true}};
  for (const auto& options : others) {
    Pumped other(temp, "other" + std::to_string(options.read_limit.has_value()), traps, options);
    auto ready = other.ready();
    ASSERT_TRUE(ready);
    // Entered where it belongs, so the stop below would have found it were it a run.
    ASSERT_TRUE(table_holds(RunningKind::read, options.read_limit ? 1 : 0));
    end_running_runs(std::chrono::milliseconds(100));
    // Had it a SIGTERM pending, the shell would take that trap first: it runs pending
    // traps in the order of the signals' numbers.
    ASSERT_EQ(::kill(ready->first, SIGWINCH), 0);
    // It holds the output open.
    ::kill(ready->second, SIGKILL);
    auto ran = other.finish();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out, "winch\n") << options.read_limit.has_value();
    EXPECT_EQ(ran->status.code(), 4);
  }
}

}  // namespace
}  // namespace lumra::platform
