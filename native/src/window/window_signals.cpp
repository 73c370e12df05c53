#include "window/window_signals.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <initializer_list>
#include <utility>

#include "window/main_loop.hpp"

namespace lumra::window {
namespace {

struct Ending {
  std::function<void(std::function<void()>)> ask_page;
  bool asked = false;
  bool quit = false;
};

// Main thread. The page's answer, the limit and a second signal may each come last.
void quit_once(Ending& ending) {
  if (std::exchange(ending.quit, true)) return;
  gtk_main_quit();
}

gboolean on_signal(gpointer data) {
  auto& ending = *static_cast<Ending*>(data);
  if (std::exchange(ending.asked, true)) {
    quit_once(ending);
    return G_SOURCE_CONTINUE;
  }
  run_or_exit([&ending] {
    after(ending_answer_limit, [&ending] { quit_once(ending); });
    ending.ask_page([&ending] { on_main([&ending] { quit_once(ending); }); });
  });
  return G_SOURCE_CONTINUE;
}

}  // namespace

void quit_on_signals(std::function<void(std::function<void()> done)> ask_page) {
  // Lives for the run: the page may answer after the loop has ended.
  static Ending ending;
  ending.ask_page = std::move(ask_page);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signo, on_signal, &ending);
}

}  // namespace lumra::window
