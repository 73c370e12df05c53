/*
 * Filters a context menu by a fixed list of action names: kept_entries asks menu_keeps about each
 * item in one pass and marks a separator only once a kept item follows it.
 */
#include "window/page_menu.hpp"

#include <algorithm>
#include <array>

namespace lumra::window {
namespace {

using namespace std::string_view_literals;

constexpr std::array kept_actions{
    // a selection, and the editing of a text field
    "copy"sv, "cut"sv, "paste"sv, "paste-as-plain-text"sv, "delete"sv, "select-all"sv,
    // input methods
    "input-methods"sv, "unicode"sv, "insert-emoji"sv,
    // spelling
    "spelling-guess"sv, "no-guesses-found"sv, "ignore-spelling"sv, "learn-spelling"sv, "ignore-grammar"sv,
};

}  // namespace

bool menu_keeps(std::string_view action) {
  return std::find(kept_actions.begin(), kept_actions.end(), action) != kept_actions.end();
}

std::vector<bool> kept_entries(std::span<const MenuEntry> entries) {
  std::vector<bool> kept(entries.size(), false);
  const std::size_t none = entries.size();
  std::size_t separator = none;  // the first since the last kept item
  bool any = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].separator) {
      // Noted here, not yet kept: for copy, separator, open-link, separator, paste, entry 1 is
      // noted, entry 3 is passed over and paste then marks entry 1, so entries 0, 1 and 4 stay.
      if (any && separator == none) separator = i;
    } else if (menu_keeps(entries[i].action)) {
      if (separator != none) kept[separator] = true;
      separator = none;
      kept[i] = true;
      any = true;
    }
  }
  return kept;
}

}  // namespace lumra::window
