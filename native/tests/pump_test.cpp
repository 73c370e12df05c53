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

TEST(Pump, TimeLimitKillsAChildThatDoesNotFinish) {
  auto ran = sh("printf started; exec sleep 30").output(std::chrono::milliseconds(300));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->status.signal(), SIGKILL);
  EXPECT_EQ(ran->out, "started");
}

TEST(Pump, TimeLimitEndsTheWholeGroupOfAChildWithItsOwn) {
  auto ran = sh("sleep 30 & echo $!; wait").group(Group::own).std_out(Stdio::piped).output(std::chrono::milliseconds(300));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->timed_out);
  EXPECT_TRUE(lumra::test::ends_soon(std::stoi(ran->out))) << "the grandchild outlived the time-out";
}

TEST(Pump, ReadLimitStopsASilentReadWithItsGroupGently) {
  auto ran = sh("printf started; sleep 30 & echo \" $!\" >&2; wait")
                 .group(Group::own)
                 .read_limit(std::chrono::milliseconds(300))
                 .output();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->status.signal(), SIGTERM);
  EXPECT_EQ(ran->out, "started");
  EXPECT_TRUE(lumra::test::ends_soon(std::stoi(ran->err))) << "the grandchild outlived the read";
}

}  // namespace
}  // namespace lumra::platform
