#include "updates/commands.hpp"

namespace lumra::updates {

void bind_commands(CommandTable&) {}

}  // namespace lumra::updates
