#include "platform/main_thread.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace lumra::platform {
namespace {

#ifdef NDEBUG
std::atomic<bool> checking{false};
#else
std::atomic<bool> checking{true};
#endif

// Asked once per thread: the checks sit on paths taken for every reply.
bool on_main_thread() {
  thread_local const bool first = ::gettid() == ::getpid();
  return first;
}

}  // namespace

void check_main_thread(std::source_location caller) {
  if (!checking.load(std::memory_order_relaxed) || on_main_thread()) return;
  std::fprintf(stderr, "%s is for the main thread only and was called on another (%s:%u)\n", caller.function_name(),
               caller.file_name(), static_cast<unsigned>(caller.line()));
  std::abort();
}

void enable_main_thread_checks() { checking.store(true, std::memory_order_relaxed); }

}  // namespace lumra::platform
