#pragma once
// Paths and file operations.
#include <expected>
#include <string>
#include <string_view>

namespace lumra::fsops {

// The canonical form of a path, as the page keeps it.
struct Resolved {
  std::string path;
  std::string name;
  bool is_dir = false;
};

std::expected<Resolved, std::string> resolve(std::string_view path);

}  // namespace lumra::fsops
