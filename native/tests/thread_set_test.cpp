// Owned threads: a set whose threads end by themselves, stopped and joined by close().
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/thread.hpp"

using lumra::platform::ThreadSet;

namespace {

// Holds each thread that waits on it until the test opens it or the thread is stopped.
class Gate {
 public:
  // True when opened, false when stopped first.
  bool wait(std::stop_token stop) {
    std::unique_lock<std::mutex> hold(mutex_);
    ++waiting_;
    changed_.notify_all();
    return changed_.wait(hold, stop, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait_for_waiters(int count) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(ThreadSet, CloseStopsAndJoinsEveryThreadAndRefusesNewOnes) {
  Gate gate;
  std::atomic<int> stopped{0};
  ThreadSet threads;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(threads.start([&](std::stop_token stop) {
      if (!gate.wait(stop)) ++stopped;
    }));
  gate.wait_for_waiters(3);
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
    gate.wait_for_waiters(2 * round);
    gate.open();
    threads.wait_until_idle();
    EXPECT_EQ(opened, 2 * round);
  }
}

}  // namespace
