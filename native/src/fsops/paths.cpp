/*
 * Turns a path's raw bytes into valid UTF-8 through the platform helper.
 */
#include "fsops/paths.hpp"

#include "platform/utf8.hpp"

namespace lumra::fsops {

std::string page_path(std::string_view bytes) { return platform::make_valid_utf8(bytes); }

}  // namespace lumra::fsops
