#include "pty/commands.hpp"

namespace lumra::pty {

void bind_commands(CommandTable&) {}

}  // namespace lumra::pty
