/*
 * Builds the page's command table: each module binds its own commands into the same empty table,
 * which is then handed by value to the caller for its dispatcher.
 */
#include "ai/commands.hpp"
#include "fsops/commands.hpp"
#include "git/commands.hpp"
#include "lsp/commands.hpp"
#include "main/app_commands.hpp"
#include "core/bridge.hpp"
#include "pty/commands.hpp"
#include "settings/commands.hpp"
#include "updates/commands.hpp"

namespace lumra {

CommandTable build_command_table() {
  CommandTable table;
  bind_app_commands(table);
  settings::bind_commands(table);
  fsops::bind_commands(table);
  git::bind_commands(table);
  pty::bind_commands(table);
  ai::bind_commands(table);
  lsp::bind_commands(table);
  updates::bind_commands(table);
  return table;
}

}  // namespace lumra
