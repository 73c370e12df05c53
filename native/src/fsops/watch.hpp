#pragma once
#include <memory>

#include "main/poison.hpp"

namespace lumra::fsops {

// The one project watcher; replaced by each fs_watch.
class ProjectWatcher {
 public:
  virtual ~ProjectWatcher() = default;
};

struct WatchState {
  Poisonable<std::unique_ptr<ProjectWatcher>> current;
};

}  // namespace lumra::fsops
