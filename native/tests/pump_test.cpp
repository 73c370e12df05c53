#include "platform/pump.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "platform/process.hpp"
#include "support/temp_folder.hpp"

namespace lumra::platform {
namespace {

Command sh(const std::string& script) { return Command("/bin/sh").args({"-c", script}); }

TEST(Pump, InputLargerThanAPipeReachesTheChildWhileItsOutputIsRead) {
  std::string big(3 << 20, 'x');
  auto ran = Command("/bin/cat").input(big).output();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out.size(), big.size());
  EXPECT_TRUE(ran->status.success());
  // A child that never reads its input: the write fails quietly, we do not die of SIGPIPE.
  auto ignored = Command("/bin/true").input(big).output();
  ASSERT_TRUE(ignored) << ignored.error();
  EXPECT_TRUE(ignored->status.success());
}

// A starved machine may not get a shell as far as its first output within a short
// limit; each of these tries longer ones until it did, so the limit is what is tested.
constexpr int growing_limits_ms[] = {300, 1'000, 5'000, 30'000};

TEST(Pump, TimeLimitKillsAChildThatDoesNotFinish) {
  for (int limit : growing_limits_ms) {
    auto ran = sh("printf started; exec sleep 60").output(std::chrono::milliseconds(limit));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->timed_out);
    EXPECT_EQ(ran->status.signal(), SIGKILL);
    if (ran->out.empty()) continue;
    EXPECT_EQ(ran->out, "started");
    return;
  }
  FAIL() << "the shell never printed";
}

TEST(Pump, TimeLimitEndsTheWholeGroupOfAChildWithItsOwn) {
  for (int limit : growing_limits_ms) {
    auto ran = sh("sleep 60 & echo $!; wait").group(Group::own).std_out(Stdio::piped).output(std::chrono::milliseconds(limit));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->timed_out);
    if (ran->out.empty()) continue;
    EXPECT_TRUE(lumra::test::ends_soon(std::stoi(ran->out))) << "the grandchild outlived the time-out";
    return;
  }
  FAIL() << "the shell never started its child";
}

TEST(Pump, ReadLimitStopsASilentReadWithItsGroupGently) {
  for (int limit : growing_limits_ms) {
    auto ran = sh("printf started; sleep 60 & echo \" $!\" >&2; wait")
                   .group(Group::own)
                   .read_limit(std::chrono::milliseconds(limit))
                   .output();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->timed_out);
    EXPECT_EQ(ran->status.signal(), SIGTERM);
    if (ran->out.empty() || ran->err.empty()) continue;
    EXPECT_EQ(ran->out, "started");
    EXPECT_TRUE(lumra::test::ends_soon(std::stoi(ran->err))) << "the grandchild outlived the read";
    return;
  }
  FAIL() << "the shell never printed";
}

}  // namespace
}  // namespace lumra::platform
