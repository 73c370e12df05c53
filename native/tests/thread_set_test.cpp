// Owned threads: a set whose threads end by themselves, stopped and joined by close().
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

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

// A capture that runs `last` as it is destroyed, and not when it was moved from.
class OnDestruction {
 public:
  explicit OnDestruction(std::function<void()> last) : last_(std::move(last)) {}
  OnDestruction(OnDestruction&& other) noexcept : last_(std::exchange(other.last_, nullptr)) {}
  OnDestruction& operator=(OnDestruction&&) = delete;
  ~OnDestruction() {
    if (last_) last_();
  }

 private:
  std::function<void()> last_;
};

TEST(ThreadSet, ABodysCapturesGoBeforeItsThreadCountsAsEnded) {
  using namespace std::chrono_literals;
  // One slow to go: the next start neither waits for it nor joins it meanwhile.
  Gate slow;
  ThreadSet threads;
  ASSERT_TRUE(threads.start([capture = OnDestruction([&] { slow.wait({}); })](std::stop_token) {}));
  ASSERT_TRUE(slow.wait_for_waiters(1));
  auto next = std::async(std::launch::async, [&] { return threads.start([](std::stop_token) {}); });
  const bool started = next.wait_for(60s) == std::future_status::ready;
  slow.open();
  EXPECT_TRUE(started);
  EXPECT_TRUE(next.get());
  threads.wait_until_idle();

  // One that starts a thread of the same set as it goes.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(threads.start([&, capture = OnDestruction([&] {
                               EXPECT_TRUE(threads.start([&](std::stop_token) { ran = true; }));
                             })](std::stop_token) {}));
  threads.wait_until_idle();
  EXPECT_TRUE(ran);
}

}  // namespace
