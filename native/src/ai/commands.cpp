#include "ai/commands.hpp"

namespace lumra::ai {

void bind_commands(CommandTable&) {}

}  // namespace lumra::ai
