#pragma once
// Folders the program passes over by name (exact bytes, folders only: a file of
// one of these names is still listed, searched and watched).
#include <algorithm>
#include <string_view>

namespace lumra::fsops {

// Dependency, build and tool folders that the project file list's own walk and the
// search and replace walk never enter.
inline constexpr std::string_view folders_not_walked[] = {
    ".git", "venv", "dist", ".venv", ".next", "build", "target", ".DS_Store", "__pycache__", "node_modules"};

// Build output and dependencies: the watcher reports no change below them.
inline constexpr std::string_view folders_not_watched[] = {"dist",   "build",       ".next",       ".venv",
                                                           "target", "__pycache__", "node_modules"};

inline bool is_not_walked(std::string_view folder) {
  return std::ranges::find(folders_not_walked, folder) != std::end(folders_not_walked);
}

inline bool is_not_watched(std::string_view folder) {
  return std::ranges::find(folders_not_watched, folder) != std::end(folders_not_watched);
}

}  // namespace lumra::fsops
