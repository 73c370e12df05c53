#pragma once
#include <atomic>
#include <cstdint>
#include <map>

#include "core/poison.hpp"

namespace lumra::pty {

struct Session {};

struct PtyState {
  Poisonable<std::map<std::uint32_t, Session>> sessions;
  std::atomic<std::uint32_t> next_id{0};
};

// Ends every session's program and empties the table; nothing when the lock is poisoned.
void kill_all(PtyState& state);

}  // namespace lumra::pty
