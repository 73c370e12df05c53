#include "settings/commands.hpp"

#include "fsops/fsops.hpp"
#include "settings/settings.hpp"

namespace lumra::settings {
namespace {

std::string resolved_path(const std::string& path) { return fsops::resolve(path).path; }

Result load_command(Call&) { return to_json(load_for_page(resolved_path)); }

// Null, or the key's own failure beside a file that was written.
Result save_command(Call& call) {
  Settings record = call.args.record("settings", reader());
  auto saved = save(record);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (saved->key_error) return Json{{"key_error", *saved->key_error}};
  return Json(nullptr);
}

}  // namespace

void bind_commands(CommandTable& table) {
  table.bind("settings_load", load_command);
  table.bind("settings_save", save_command);
}

}  // namespace lumra::settings
