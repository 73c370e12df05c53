#include "platform/running_children.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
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
  // Its shell has started its own session (so the group is there to signal).
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !std::filesystem::exists(started) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Its place was taken before it started; its number is there once the spawn has returned
  // on the reader's thread, which a loaded machine may run after the child.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       running_count(RunningKind::read) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(running_count(RunningKind::read), 1u);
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

// The program is on its way out once the reads are stopped: a read that starts
// afterwards is stopped as it starts. In a process of its own, as the stop is for good.
TEST(RunningChildren, AReadStartedAfterTheStopIsStopped) {
  EXPECT_EXIT(
      {
        end_running_reads_for_good();
        auto late = sh("exec sleep 30").group(Group::new_session).read_limit(std::chrono::minutes(10)).output();
        std::_Exit(late ? late->status.signal().value_or(100) : 100);
      },
      testing::ExitedWithCode(SIGTERM), "");
}

// pump() of a script in a group of its own on a thread of its own, entered among the
// reads, the runs or neither. The script is ready once it has written the file
// `ready` (its shell's number, then that of the `sleep` it started in its group).
class Pumped {
 public:
  Pumped(const TempFolder& temp, const std::string& name, const std::string& body, std::optional<RunningKind> kind)
      : ready_(temp / name) {
    auto command = sh(body + " sleep 30 & echo $$ $! > " + ready_ + ".new && mv " + ready_ + ".new " + ready_ + "; " +
                      "while :; do sleep 0.1; done");
    command.group(Group::own).std_in(Stdio::null).std_out(Stdio::piped).std_err(Stdio::piped);
    options_.whole_group = true;
    if (kind == RunningKind::read) {
      command.read_limit(std::chrono::minutes(10));
      options_.read_limit = std::chrono::minutes(10);
    }
    if (kind == RunningKind::run) command.ended_at_exit();
    auto child = command.spawn();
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
    Pumped tool(temp, "run" + std::to_string(ended_by), body, RunningKind::run);
    auto ready = tool.ready();
    ASSERT_TRUE(ready) << body;
    ASSERT_EQ(running_count(RunningKind::run), 1u) << body;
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
  for (const std::optional<RunningKind> kind : {std::optional<RunningKind>(), std::optional(RunningKind::read)}) {
    const bool read = kind.has_value();
    Pumped other(temp, "other" + std::to_string(read), traps, kind);
    auto ready = other.ready();
    ASSERT_TRUE(ready);
    // Entered where it belongs, so the stop below would have found it were it a run.
    ASSERT_EQ(running_count(RunningKind::read), read ? 1u : 0u);
    end_running_runs(std::chrono::milliseconds(100));
    // Had it a SIGTERM pending, the shell would take that trap first: it runs pending
    // traps in the order of the signals' numbers.
    ASSERT_EQ(::kill(ready->first, SIGWINCH), 0);
    // It holds the output open.
    ::kill(ready->second, SIGKILL);
    auto ran = other.finish();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out, "winch\n") << read;
    EXPECT_EQ(ran->status.code(), 4);
  }
}

}  // namespace
}  // namespace lumra::platform
