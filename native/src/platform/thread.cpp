/*
 * Gives a thread its alternate signal stack and keeps the bookkeeping of a set of threads. A
 * thread of the set reports its id through ended() as its last step, but its handle stays in
 * running_ until take_ended() moves it out for joining. Joins happen with the mutex released,
 * because ended() needs it.
 */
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

// Must run on the thread that ran the constructor, since sigaltstack acts on the calling thread
// alone. The stack is switched off before its memory is unmapped, so no handler can be started on
// unmapped pages.
AltStack::~AltStack() {
  if (!memory_) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(memory_, size_);
}

}  // namespace lumra::platform

namespace lumra::platform {

void ThreadSet::ended(std::uint64_t id) {
  std::lock_guard<std::mutex> hold(mutex_);
  ended_.push_back(id);
  changed_.notify_all();
}

std::vector<std::jthread> ThreadSet::take_ended() {
  std::vector<std::jthread> finished;
  for (std::uint64_t id : std::exchange(ended_, {})) {
    auto found = running_.find(id);
    finished.push_back(std::move(found->second));
    running_.erase(found);
  }
  return finished;
}

void ThreadSet::wait_until_idle() {
  // Declared before the lock so that it is destroyed after it: the joins then run with the mutex
  // free.
  std::vector<std::jthread> finished;
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait(hold, [this] { return ended_.size() == running_.size(); });
  finished = take_ended();
}

void ThreadSet::stop_running() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Stop callbacks run inside request_stop, here with the mutex held, so they must not call back
  // into the set.
  for (auto& [id, thread] : running_) thread.request_stop();
}

void ThreadSet::close() {
  std::map<std::uint64_t, std::jthread> all;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    all = std::move(running_);
    running_.clear();
    ended_.clear();
  }
  // Every thread is asked before the first join, so they wind down side by side.
  for (auto& [id, thread] : all) thread.request_stop();
  // Joined outside the lock: each one's last step takes it.
  all.clear();
}

}  // namespace lumra::platform
