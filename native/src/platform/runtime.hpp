#pragma once
// The asynchronous runtime: numbered tasks, a fixed set of worker threads for
// task commands, and an elastic pool of blocking workers that grows when every
// worker is busy, so a long git, AI or dialog wait never starves other commands.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>

namespace lumra::platform {

class WorkQueue {
 public:
  // fixed: that many threads for the life of the queue; elastic: threads are made
  // on demand up to `limit` and leave after `idle_seconds` without work.
  WorkQueue(unsigned threads, unsigned limit, unsigned idle_seconds);
  ~WorkQueue();
  void push(std::function<void()> job);
  // Stops taking work; jobs not started yet are dropped (their owners see that).
  void shutdown();

 private:
  void worker_loop();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable all_gone_;
  std::deque<std::function<void()>> jobs_;
  unsigned limit_;
  unsigned idle_seconds_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
  bool fixed_;
  bool stopping_ = false;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();
  // Task ids, numbered from 1 per run.
  std::uint64_t next_task_id() { return ++task_ids_; }
  void spawn_task(std::function<void()> job) { workers_.push(std::move(job)); }
  void spawn_blocking(std::function<void()> job) { blocking_.push(std::move(job)); }
  // Stopped by shutdown(), before the running jobs are waited for: a long job that
  // holds it (a manual update check) ends early instead of holding the teardown.
  std::stop_token stop_token() const { return stopping_.get_token(); }
  void shutdown();

 private:
  std::atomic<std::uint64_t> task_ids_{0};
  std::stop_source stopping_;
  WorkQueue workers_;
  WorkQueue blocking_;
};

}  // namespace lumra::platform
