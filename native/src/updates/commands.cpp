#include "updates/commands.hpp"

#include "updates/updates.hpp"

namespace lumra::updates {

void bind_commands(CommandTable& table) {
  // Every outcome is a dialog or a log line: the reply is null, also after a failure.
  table.bind("check_for_updates", [](Call& call) -> Result {
    check(call.app, true);
    return Json(nullptr);
  });
}

}  // namespace lumra::updates
