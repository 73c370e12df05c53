#include "settings/commands.hpp"

namespace lumra::settings {

void bind_commands(CommandTable&) {}

}  // namespace lumra::settings
