#include "window/window_signals.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <initializer_list>

namespace lumra::window {

void quit_on_signals() {
  for (int signo : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        signo,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
}

}  // namespace lumra::window
