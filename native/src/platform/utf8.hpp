#pragma once
#include <string>
#include <string_view>

namespace lumra::platform {

bool valid_utf8(std::string_view bytes);

// Replaces each maximal ill-formed subpart with U+FFFD (the Unicode recommended
// practice, unlike per-byte replacement).
std::string make_valid_utf8(std::string_view bytes);

}  // namespace lumra::platform
