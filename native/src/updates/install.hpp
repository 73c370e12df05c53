#pragma once
// Replacing the running AppImage with a verified package.
#include <expected>
#include <string>
#include <string_view>

namespace lumra::updates {

// Writes the package (or, for a gzip tar, its first regular ".AppImage" entry)
// whole into a temporary file beside the target, with the target's permissions,
// and renames it over the target. Any failure leaves the target untouched.
std::expected<void, std::string> install_package(std::string_view package, const std::string& target);

}  // namespace lumra::updates
