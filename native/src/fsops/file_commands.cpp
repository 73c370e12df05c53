#include "fsops/commands.hpp"

namespace lumra::fsops {

void bind_file_commands(CommandTable&) {}

}  // namespace lumra::fsops
