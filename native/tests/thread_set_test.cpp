// Owned threads: a set whose threads end by themselves, stopped and joined by close().
#include <gtest/gtest.h>

#include <atomic>

#include "platform/thread.hpp"
#include "support/gate.hpp"

using lumra::platform::ThreadSet;

namespace {

TEST(ThreadSet, CloseStopsAndJoinsEveryThreadAndRefusesNewOnes) {
  Gate gate;
  std::atomic<int> stopped{0};
  ThreadSet threads;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(threads.start([&](std::stop_token stop) {
      if (!gate.wait(stop)) ++stopped;
    }));
  ASSERT_TRUE(gate.wait_for_waiters(3));
  threads.close();
  EXPECT_EQ(stopped, 3);

  bool ran = false;
  EXPECT_FALSE(threads.start([&](std::stop_token) { ran = true; }));
  threads.close();
  EXPECT_FALSE(ran);
}

TEST(ThreadSet, WaitUntilIdleWaitsForThreadsThatEndByThemselves) {
  Gate gate;
  std::atomic<int> opened{0};
  ThreadSet threads;
  for (int round = 1; round <= 2; ++round) {
    // The threads of the round before, ended, are joined as these start.
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(threads.start([&](std::stop_token stop) {
        if (gate.wait(stop)) ++opened;
      }));
    ASSERT_TRUE(gate.wait_for_waiters(2 * round));
    gate.open();
    threads.wait_until_idle();
    EXPECT_EQ(opened, 2 * round);
  }
}

TEST(ThreadSet, StopRunningStopsTheRunningThreadsAndKeepsTheSetOpen) {
  Gate gate;
  std::atomic<int> stopped{0};
  ThreadSet threads;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(threads.start([&](std::stop_token stop) {
      if (!gate.wait(stop)) ++stopped;
    }));
  ASSERT_TRUE(gate.wait_for_waiters(2));
  threads.stop_running();
  threads.wait_until_idle();
  EXPECT_EQ(stopped, 2);

  // A thread started afterwards runs with a token nobody has stopped.
  std::atomic<bool> opened{false};
  ASSERT_TRUE(threads.start([&](std::stop_token stop) { opened = gate.wait(stop); }));
  ASSERT_TRUE(gate.wait_for_waiters(3));
  gate.open();
  threads.wait_until_idle();
  EXPECT_TRUE(opened);
}

}  // namespace
