#pragma once
// Which items of the web view's own context menu stay: Copy of a selection, the
// editing items of a text field, Select All, spelling and input methods. Every
// other item goes, whatever a later web view adds too: following, opening in a
// window, downloading or copying a link, image or medium, going back, reloading
// and inspecting. The page opens links through its own handlers and saves nothing
// it was not asked to. Apart from the web view, so that it is tested without one.
#include <span>
#include <string_view>
#include <vector>

namespace lumra::window {

// An item as the menu lists it: its stock action by the web view's name for it
// ("copy", "open-link"), or a separator.
struct MenuEntry {
  std::string_view action;
  bool separator = false;
};

bool menu_keeps(std::string_view action);

// For each entry whether it stays: the kept items, and one separator between two
// groups of them (none at either end).
std::vector<bool> kept_entries(std::span<const MenuEntry> entries);

}  // namespace lumra::window
