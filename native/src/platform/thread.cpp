#include "platform/thread.hpp"

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>

namespace lumra::platform {
namespace {

// Room for the crash record's handler, which formats and writes a stack trace.
constexpr std::size_t alt_stack_size = 64 * 1024;

}  // namespace

AltStack::AltStack() {
  std::size_t size = std::max<std::size_t>(alt_stack_size, SIGSTKSZ);
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;  // the thread runs without one, as before
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, size);
    return;
  }
  memory_ = memory;
  size_ = size;
}

AltStack::~AltStack() {
  if (!memory_) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(memory_, size_);
}

}  // namespace lumra::platform
