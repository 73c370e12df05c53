#pragma once
// Threads of this program. Each one runs on an alternate signal stack of its own,
// so a handler for a fatal signal (installed with SA_ONSTACK) still runs after the
// thread's own stack overflowed.
//
//   auto reader = platform::start_thread([session] { session->read_loop(); });
//   reader.detach();   // a std::thread; throws std::system_error as std::thread does
//
// A thread made elsewhere (the main thread) installs one with `AltStack stack;`.
#include <cstddef>
#include <thread>
#include <utility>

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

}  // namespace lumra::platform
