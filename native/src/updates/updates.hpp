#pragma once
#include <atomic>
#include <optional>

#include "core/app.hpp"
#include "core/poison.hpp"

namespace lumra::updates {

// A downloaded and verified release waiting for the user's restart.
struct PendingUpdate {};

struct Updates {
  Poisonable<std::optional<PendingUpdate>> pending;
  std::atomic<bool> checking{false};
};

// Called once by the set-up hook; returns at once.
void start(App& app);

}  // namespace lumra::updates
