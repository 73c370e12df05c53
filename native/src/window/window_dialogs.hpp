#pragma once
// The native dialogs the program shows.
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "core/app.hpp"

namespace lumra::window {

// Main thread. A modal folder chooser over `parent`; `done` gets the chosen path,
// or nothing when the user cancels or closes it.
void choose_folder(GtkWindow* parent, const std::string& title, std::function<void(std::optional<std::string>)> done);

// Main thread. A message box without a parent; `answered` gets the chosen
// button's label, or "" when the box is closed without one.
void show_message(const MessageDialog& dialog, std::function<void(std::string)> answered);

}  // namespace lumra::window
