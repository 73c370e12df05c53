#pragma once
#include "core/bridge.hpp"

namespace lumra::lsp {

// Binds the commands this module owns in the command table.
void bind_commands(CommandTable& table);

}  // namespace lumra::lsp
