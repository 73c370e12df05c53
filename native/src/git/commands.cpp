#include "git/commands.hpp"

namespace lumra::git {

void bind_commands(CommandTable&) {}

}  // namespace lumra::git
