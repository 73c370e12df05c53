#pragma once
// Threads of this program. Each one runs on an alternate signal stack of its own,
// so a handler for a fatal signal (installed with SA_ONSTACK) still runs after the
// thread's own stack overflowed.
//
//   auto reader = platform::start_thread([session] { session->read_loop(); });
//   reader.detach();   // a std::thread; throws std::system_error as std::thread does
//
//   std::jthread writer = platform::start_jthread([this](std::stop_token stop) { drain(stop); });
//
//   platform::ThreadSet readers;   // a member: joins what it started when it goes
//   readers.start([output](std::stop_token) { pass_on(output); });
//
// A thread made elsewhere (the main thread) installs one with `AltStack stack;`.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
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
// joined when the next one starts, and the destructor asks the rest to stop and
// joins them. What one of them waits on that its token does not reach (a child's
// output, say) its owner must end before that.
class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Throws std::system_error as std::thread does.
  template <class Body>
  void start(Body&& body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread = start_jthread([done, body = std::forward<Body>(body)](std::stop_token stop) mutable {
      body(std::move(stop));
      done->store(true);
    });
    std::lock_guard hold(mutex_);
    std::erase_if(threads_, [](const Owned& owned) { return owned.done->load(); });
    threads_.push_back({std::move(done), std::move(thread)});
  }

 private:
  struct Owned {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::vector<Owned> threads_;
};

}  // namespace lumra::platform
