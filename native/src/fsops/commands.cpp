/*
 * The module's single entry point for registration: one table passes through four binders in turn.
 */
#include "fsops/commands.hpp"
#include "fsops/search_commands.hpp"

namespace lumra::fsops {

void bind_commands(CommandTable& table) {
  bind_file_commands(table);
  bind_project_commands(table);
  bind_search_commands(table);
  bind_unsaved_commands(table);
}

}  // namespace lumra::fsops
