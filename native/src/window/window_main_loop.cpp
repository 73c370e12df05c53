#include <glib.h>

#include <cstdlib>

#include "core/crash.hpp"
#include "platform/process.hpp"
#include "window/main_loop.hpp"

namespace lumra::window {

void run_or_exit(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    crash::record_exception(std::current_exception());
    platform::end_running_children();
    std::_Exit(101);
  }
}

void on_main(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        run_or_exit(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace lumra::window
