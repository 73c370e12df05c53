#pragma once
// Threads of this program. Each one runs on an alternate signal stack of its own,
// so a handler for a fatal signal (installed with SA_ONSTACK) still runs after the
// thread's own stack overflowed.
//
//   auto reader = platform::start_thread([session] { session->read_loop(); });
//   reader.detach();   // a std::thread; throws std::system_error as std::thread does
//
// A thread made elsewhere (the main thread) installs one with `AltStack stack;`.
//
// Threads that an object owns stop through their std::stop_token and are joined
// when their owner goes:
//
//   std::jthread loop = platform::start_jthread([](std::stop_token stop) { ... });
//   platform::ThreadSet streams;               // any number, each ending by itself
//   streams.start([](std::stop_token stop) { ... });
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumra::platform {

// Installs an alternate signal stack for the calling thread while it lives.
class AltStack {
 public:
  AltStack();
  ~AltStack();
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

template <class Body>
std::thread start_thread(Body&& body) {
  return std::thread([body = std::forward<Body>(body)]() mutable {
    AltStack stack;
    body();
  });
}

// As start_thread, for a std::jthread whose body takes its stop token.
template <class Body>
std::jthread start_jthread(Body&& body) {
  return std::jthread([body = std::forward<Body>(body)](std::stop_token stop) mutable {
    AltStack stack;
    body(std::move(stop));
  });
}

// Threads that end by themselves, each handed a stop token; those that ended are
// joined when the next one starts. close() (and the destructor) refuses new ones,
// asks every running one to stop and joins them all. What one of them waits on
// that its token does not reach (a child's output, say) its owner must end first.
// A body's captures are destroyed before its thread counts as ended, so one that
// is slow to go, or that starts a thread of the set as it goes, holds up no start().
class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { close(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // False once closed (nothing runs); throws std::system_error as std::thread does.
  template <class Body>
  bool start(Body&& body) {
    std::vector<std::jthread> finished;  // joined once the lock is released
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) return false;
    finished = take_ended();
    std::uint64_t id = next_id_++;
    // On the heap, so that moving the thread's function leaves no second body to destroy here.
    auto owned = std::make_unique<std::decay_t<Body>>(std::forward<Body>(body));
    running_.emplace(id, start_jthread([this, id, body = std::move(owned)](std::stop_token stop) mutable {
      (*body)(std::move(stop));
      body.reset();
      ended(id);
    }));
    return true;
  }

  // Returns once no thread of the set is running.
  void wait_until_idle();
  // Asks every running thread to stop and returns; the set takes new ones still.
  void stop_running();
  void close();

 private:
  void ended(std::uint64_t id);
  // Under the lock: the threads past their last step, to be joined outside it.
  std::vector<std::jthread> take_ended();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::jthread> running_;
  std::vector<std::uint64_t> ended_;
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
};

}  // namespace lumra::platform
