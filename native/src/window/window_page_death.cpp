/*
 * WebKit's signal that the web process ended is translated into a PageDeath and handed to
 * PageRecovery. That object holds the steps it can ask for: the two functions from the caller,
 * on_main, a reload of the start address with the reason added, and give_up. attach must come
 * before the first death, because the reload uses the view stored there.
 */
#include "window/window_page_death.hpp"

#include <gtk/gtk.h>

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
  // The answer is ignored: pressing Quit and closing the box both end the main loop.
  show_message(dialog, [](std::string) { gtk_main_quit(); });
}

}  // namespace

// The reload step captures `this` and reads view_ only when it runs, so it can be made while view_
// is still null. The object must stay at one address, hence no copies.
PageDeathWatch::PageDeathWatch(std::string start, std::function<void()> drop_owed, std::function<void()> end_owned)
    : start_(std::move(start)),
      recovery_({std::move(drop_owed), std::move(end_owned), on_main,
                 [this](PageDeath death) { webkit_web_view_load_uri(view_, reload_address(start_, death).c_str()); },
                 give_up}) {}

void PageDeathWatch::attach(WebKitWebView* view) {
  view_ = view;
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), this);
}

void PageDeathWatch::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  run_or_exit([&] { static_cast<PageDeathWatch*>(self)->recovery_.died(death_of(reason)); });
}

}  // namespace lumra::window
