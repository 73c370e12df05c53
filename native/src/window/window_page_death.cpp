#include "window/window_page_death.hpp"

#include <gtk/gtk.h>

#include <system_error>

#include "platform/thread.hpp"
#include "window/main_loop.hpp"
#include "window/window_dialogs.hpp"

namespace lumra::window {
namespace {

PageDeath death_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return PageDeath::out_of_memory;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return PageDeath::ended;
    default:
      // Also a kill -9 and the kernel's out-of-memory kill.
      return PageDeath::crashed;
  }
}

void give_up() {
  MessageDialog dialog{"Lumra IDE", DialogKind::warning,
                       "The window stopped three times within a minute, so it was not loaded again. "
                       "Lumra IDE closes now; its next start brings back the unsaved changes it kept.",
                       {"Quit"}};
  show_message(dialog, [](std::string) { gtk_main_quit(); });
}

}  // namespace

void PageRecovery::attach(WebKitWebView* view) {
  view_ = view;
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), this);
}

void PageRecovery::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  run_or_exit([&] { static_cast<PageRecovery*>(self)->died(death_of(reason)); });
}

void PageRecovery::died(PageDeath death) {
  bool reload = deaths_.reload();
  g_printerr("%s\n", death_line(death, reload).c_str());
  drop_owed_();
  // The new page comes once the old one's terminals and runs have ended, so that
  // none of theirs meets it; ending them waits for children, off the main thread.
  auto finish = [this, reload, death] {
    if (end_owned_) end_owned_();
    on_main([this, reload, death] { come_back(reload, death); });
  };
  try {
    platform::start_thread(finish).detach();
  } catch (const std::system_error&) {
    finish();
  }
}

void PageRecovery::come_back(bool reload, PageDeath death) {
  if (!reload) return give_up();
  webkit_web_view_load_uri(view_, reload_address(start_, death).c_str());
}

}  // namespace lumra::window
