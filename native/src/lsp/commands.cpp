#include "lsp/commands.hpp"

namespace lumra::lsp {

void bind_commands(CommandTable&) {}

}  // namespace lumra::lsp
