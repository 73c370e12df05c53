#pragma once
// The application context: everything the window shell receives when the
// application is built, made once on the start-up thread and read-only after.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest.hpp"
#include "window/page_assets.hpp"

namespace lumra::window {

// The shell's own operations, as the page names them in invoke.
inline constexpr std::string_view shell_operation_prefix = "shell:";
inline constexpr std::string_view op_listen = "shell:event.listen";
inline constexpr std::string_view op_unlisten = "shell:event.unlisten";
inline constexpr std::string_view op_start_dragging = "shell:window.start_dragging";
inline constexpr std::string_view op_toggle_maximize = "shell:window.toggle_maximize";

// Who is calling: the window's label and whether the page is the local page.
struct Caller {
  std::string_view window;
  bool local_page;
};

// The page permission grant: the shell operations the page may call, each only
// from the main window and the local page. The program's own commands are not
// listed; they pass for that same caller and for no other.
struct Grant {
  std::vector<std::string> operations;
  std::string window;

  // Nothing when the call may go ahead, else the refusal text.
  std::optional<std::string> refuse(std::string_view name, const Caller& caller) const;
};

bool is_shell_operation(std::string_view name);
std::string not_allowed_text(std::string_view name);

struct AppContext {
  manifest::Context manifest;
  PageAssets assets;
  Grant grant;
  std::string_view page_api_script;
  std::span<const unsigned char> window_icon;  // 32 × 32 RGBA, rows from the top
};

// The context builder; `assets` is the embedded table that main made.
AppContext build_app_context(PageAssets assets);

}  // namespace lumra::window
