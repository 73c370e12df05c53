#pragma once
#include "core/bridge.hpp"

namespace lumra::fsops {

// Project search and replace (fs_search, fs_replace).
void bind_search_commands(CommandTable& table);

}  // namespace lumra::fsops
