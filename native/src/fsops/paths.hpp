#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace lumra::fsops {

// The path as text for the page: each maximal ill-formed UTF-8 subpart becomes U+FFFD.
std::string page_path(std::string_view bytes);

}  // namespace lumra::fsops
