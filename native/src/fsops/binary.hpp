#pragma once
// What makes a file binary: a NUL among its first `binary_probe` bytes (all of them
// when it is shorter). Search and replace, the editor's read and git's line counts
// of untracked files go by this one rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumra::fsops {

inline constexpr std::size_t binary_probe = 8'192;

// Whether `bytes`, which stand at `offset` in their file, mark it binary: a file
// read in pieces asks this of each piece in turn.
inline bool marks_binary(std::string_view bytes, std::uint64_t offset = 0) {
  return offset < binary_probe && bytes.substr(0, binary_probe - offset).find('\0') != std::string_view::npos;
}

}  // namespace lumra::fsops
