/*
 * Decides which calls from the page may go ahead and gathers what the window shell needs at
 * start-up. The grant built here ties the listed shell operations to the main window's label.
 */
#include "window/app_context.hpp"

#include <algorithm>

#include "page_api_data.hpp"
#include "window_icon_data.hpp"

namespace lumra::window {

bool is_shell_operation(std::string_view name) { return name.starts_with(shell_operation_prefix); }

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

// The caller is tested first, whatever the name. Both refusals use the same text, so the page
// can't tell which rule it broke.
std::optional<std::string> Grant::refuse(std::string_view name, const Caller& caller) const {
  bool trusted = caller.local_page && caller.window == window;
  if (!trusted) return not_allowed_text(name);
  if (!is_shell_operation(name)) return std::nullopt;
  if (std::find(operations.begin(), operations.end(), name) == operations.end()) return not_allowed_text(name);
  return std::nullopt;
}

AppContext build_app_context(PageAssets assets) {
  // The grant copies the window label before the manifest is moved into the result, so that order
  // must stay.
  manifest::Context manifest = manifest::build_context();
  // The capability "default": the four operations this shell offers.
  Grant grant{{std::string(op_listen), std::string(op_unlisten), std::string(op_start_dragging),
               std::string(op_toggle_maximize)},
              manifest.window.label};
  static_assert(sizeof window_icon_rgba == 32 * 32 * 4);
  return AppContext{std::move(manifest), std::move(assets), std::move(grant), page_api_script,
                    std::span<const unsigned char>(window_icon_rgba, sizeof window_icon_rgba)};
}

}  // namespace lumra::window
