#pragma once
#include "core/bridge.hpp"

namespace lumra::git {

// Binds the commands this module owns in the command table.
void bind_commands(CommandTable& table);

}  // namespace lumra::git
