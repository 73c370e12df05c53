#pragma once
#include "core/bridge.hpp"

namespace lumra::fsops {

// Binds the commands this module owns in the command table.
void bind_commands(CommandTable& table);

// The file operations (fs_resolve ... open_external).
void bind_file_commands(CommandTable& table);

// The project file list and the watcher (fs_walk, fs_watch).
void bind_project_commands(CommandTable& table);

// The copies of unsaved tabs (unsaved_keep, unsaved_drop, unsaved_list, unsaved_set_aside).
void bind_unsaved_commands(CommandTable& table);

}  // namespace lumra::fsops
