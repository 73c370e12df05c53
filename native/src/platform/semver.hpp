#pragma once
// Semantic versions: parse, compare (pre-release rules included) and print.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::platform {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::string build;               // metadata after "+", ignored in comparisons
  std::string text() const;
};

std::optional<SemVer> parse_semver(std::string_view text);
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace lumra::platform
