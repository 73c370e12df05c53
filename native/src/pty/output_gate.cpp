/*
 * Counts unacknowledged output under one mutex; each change that can let the reader go on also
 * notifies it, after releasing the lock.
 */
#include "pty/output_gate.hpp"

#include <algorithm>

namespace lumra::pty {

void OutputGate::wait_for_page() {
  std::unique_lock hold(mutex_);
  changed_.wait(hold, [this] { return may_read_locked(); });
}

void OutputGate::sent(std::size_t bytes) {
  std::lock_guard hold(mutex_);
  unsettled_ += bytes;
}

void OutputGate::settled(std::size_t bytes) {
  {
    std::lock_guard hold(mutex_);
    // Settling 5 when 3 are outstanding leaves 0; a plain unsigned subtraction would wrap and
    // stall the reader.
    unsettled_ -= std::min(bytes, unsettled_);
  }
  changed_.notify_all();
}

void OutputGate::open_for_good() {
  {
    std::lock_guard hold(mutex_);
    open_ = true;
  }
  changed_.notify_all();
}

bool OutputGate::may_read() {
  std::lock_guard hold(mutex_);
  return may_read_locked();
}

OutputGate::WriteWait::WriteWait(OutputGate& gate) : gate_(gate) {
  {
    std::lock_guard hold(gate_.mutex_);
    ++gate_.writers_;
  }
  gate_.changed_.notify_all();
}

OutputGate::WriteWait::~WriteWait() {
  std::lock_guard hold(gate_.mutex_);
  // No notify: one writer fewer can never release a waiting reader.
  --gate_.writers_;
}

}  // namespace lumra::pty
