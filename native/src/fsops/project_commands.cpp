#include "fsops/commands.hpp"

namespace lumra::fsops {

void bind_project_commands(CommandTable&) {}

}  // namespace lumra::fsops
