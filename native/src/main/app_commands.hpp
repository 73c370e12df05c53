#pragma once
#include "core/bridge.hpp"

namespace lumra {

// AppInfo from the current environment.
Json app_info();

// Writes "[ui:LEVEL] MESSAGE" and a line break to standard error, control characters
// other than line feed and tab escaped as \u00XX.
void ui_log(std::string_view level, std::string_view message);

// Binds app_info, ui_log, pick_folder, default_commit_instructions and window_close.
void bind_app_commands(CommandTable& table);

}  // namespace lumra
