#pragma once
// The native dialogs the program shows.
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace lumra::window {

// Main thread. A modal folder chooser over `parent`; `done` gets the chosen path,
// or nothing when the user cancels or closes it.
void choose_folder(GtkWindow* parent, const std::string& title, std::function<void(std::optional<std::string>)> done);

}  // namespace lumra::window
