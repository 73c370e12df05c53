#pragma once
// Release versions as the feed and the signatures write them.
#include <optional>
#include <string_view>

#include "platform/semver.hpp"

namespace lumra::updates {

// The text without its leading "v" characters.
std::string_view without_v(std::string_view text);

// Leading "v"s removed, then a semantic version.
std::optional<platform::SemVer> parse_release_version(std::string_view text);

// Equal in every part, build metadata included (platform::compare ignores it).
bool same_version(const platform::SemVer& a, const platform::SemVer& b);

}  // namespace lumra::updates
