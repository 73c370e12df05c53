#include "fsops/commands.hpp"

namespace lumra::fsops {

void bind_commands(CommandTable&) {}

}  // namespace lumra::fsops
