#pragma once
// The window shell: one GTK window holding one WebKitGTK view of the embedded
// page. Its parts live in window_*.cpp, one concern each: the page's bridge and
// its grant (window_bridge), the page scheme (window_scheme), drag and drop
// (window_drop), the drag region (window_chrome), the colour preference
// (window_colour), dialogs (window_dialogs), the view's own menu (window_menu),
// downloads (window_downloads), a page whose process died (window_page_death),
// the key that follows a close request (window_keys), the signals that end the
// program (window_signals) and the automation build's hooks; whether a close request may close it is the page's to say (close_guard).
// GTK and WebKit stay inside those files.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/bridge.hpp"
#include "window/app_context.hpp"

namespace lumra::window {

class WindowShell final : public PageHost {
 public:
  WindowShell();
  ~WindowShell() override;

  // Before build(): where page commands go, what runs once the loop is ready, and
  // what ends the work of a page whose web process died (on a thread of its own,
  // before the page is loaded again).
  void set_dispatcher(Bridge& bridge);
  void set_setup_hook(std::function<void()> hook);
  void set_page_lost_hook(std::function<void()> hook);

  // Builds the application from the context: GTK, the main window, its view.
  // The error's description when that fails.
  std::expected<void, std::string> build(AppContext context);
  // Runs the event loop until the last window closes, a restart is asked for or
  // SIGTERM, SIGINT or SIGHUP comes.
  void run();
  // After the exit hook: starts the new process when a restart was asked for.
  void finish();

  void emit(std::string_view event, std::string payload_json) override;
  void emit_with_receipt(std::string_view event, std::string payload_json, std::function<void()> settled) override;
  void run_on_main(std::function<void()> work) override;
  void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) override;
  void request_restart() override;
  void message_dialog(MessageDialog dialog, std::function<void(std::string)> answered) override;
  void confirm_quit(std::function<void()> go) override;
  void close_answered(CloseAnswer answer) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumra::window
