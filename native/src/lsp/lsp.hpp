#pragma once
#include <atomic>
#include <cstdint>
#include <map>

#include "core/poison.hpp"

namespace lumra::lsp {

struct Server {};

struct LspState {
  std::atomic<std::uint64_t> next_id{0};
  Poisonable<std::map<std::uint64_t, Server>> servers;
};

// Removes and kills every server; nothing when the lock is poisoned.
void stop_all(LspState& state);

}  // namespace lumra::lsp
