/*
 * Work reaches GLib's main loop as a function on the heap: run_once runs it and ends its source,
 * and forget frees it. It runs under run_or_exit, which records an escaping exception and ends the
 * process with status 101.
 */
#include <glib.h>

#include <cstdlib>

#include "core/crash.hpp"
#include "platform/main_thread.hpp"
#include "platform/running_children.hpp"
#include "window/main_loop.hpp"

namespace lumra::window {

void run_or_exit(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    crash::record_exception(std::current_exception());
    // Done by hand because _Exit runs no destructors or exit handlers.
    platform::end_running_children();
    std::_Exit(101);
  }
}

namespace {

gboolean run_once(gpointer data) {
  run_or_exit(*static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void forget(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void on_main(std::function<void()> work) {
  // When the calling thread already owns the default context, as inside a main loop callback, GLib
  // runs the work at once, before this returns. Use `after` with 0 ms to wait for a later turn.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), forget);
}

void after(std::chrono::milliseconds delay, std::function<void()> work) {
  platform::check_main_thread();
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_once,
                     new std::function<void()>(std::move(work)), forget);
}

}  // namespace lumra::window
