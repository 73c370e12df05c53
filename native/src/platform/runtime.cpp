#include "platform/runtime.hpp"

#include <chrono>
#include <thread>

#include "platform/thread.hpp"

namespace lumra::platform {

WorkQueue::WorkQueue(unsigned threads, unsigned limit, unsigned idle_seconds)
    : limit_(limit), idle_seconds_(idle_seconds), fixed_(threads > 0) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (unsigned i = 0; i < threads; ++i) {
    ++threads_;
    // Detached: the destructor waits for the count of workers to come back to 0.
    start_thread([this] { worker_loop(); }).detach();
  }
}

WorkQueue::~WorkQueue() {
  shutdown();
  std::unique_lock<std::mutex> hold(mutex_);
  all_gone_.wait(hold, [this] { return threads_ == 0; });
}

void WorkQueue::push(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (!fixed_ && idle_ < jobs_.size() && threads_ < limit_) {
      ++threads_;
      start_thread([this] { worker_loop(); }).detach();  // counted as the fixed ones are
    }
  }
  // Woken after the unlock, the worker does not go straight back to sleep on our mutex.
  ready_.notify_one();
}

void WorkQueue::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    ready_.notify_all();
  }
  // Outside the lock: a job's destruction may push work (dropped now).
  dropped.clear();
}

void WorkQueue::worker_loop() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    ++idle_;
    bool woke = fixed_ ? (ready_.wait(hold, [this] { return stopping_ || !jobs_.empty(); }), true)
                       : ready_.wait_for(hold, std::chrono::seconds(idle_seconds_),
                                         [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!woke || stopping_) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    hold.unlock();
    job();
    job = nullptr;  // outside the lock: its destruction may push work
    hold.lock();
  }
  --threads_;
  all_gone_.notify_all();
}

namespace {
unsigned worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}
}  // namespace

Runtime::Runtime() : workers_(worker_count(), 0, 0), blocking_(0, 512, 10) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  stopping_.request_stop();
  workers_.shutdown();
  blocking_.shutdown();
}

}  // namespace lumra::platform
