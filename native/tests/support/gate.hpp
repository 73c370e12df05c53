#pragma once
// Holds threads that wait on it until the test opens it or the thread is stopped,
// and lets the test wait until enough of them have arrived.
//
//   Gate gate;
//   worker.start([&](std::stop_token stop) { if (gate.wait(stop)) work(); });
//   ASSERT_TRUE(gate.wait_for_waiters(1));
//   gate.open();
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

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
  // False if fewer than count arrived within the bound, which only keeps a broken
  // test from hanging.
  bool wait_for_waiters(int count, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, bound, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int waiting_ = 0;
  bool open_ = false;
};
