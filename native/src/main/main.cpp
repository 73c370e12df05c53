// The program's entry: crash log first, then the application (state objects,
// dispatcher, set-up hook, what a dead page's work ends with), the application
// context built on its own thread, the window's event loop, and the clean-up at
// the final exit. Reads no command-line arguments.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "ai/chat.hpp"
#include "core/app.hpp"
#include "core/bridge.hpp"
#include "core/crash.hpp"
#include "main/states.hpp"
#include "platform/main_thread.hpp"
#include "platform/thread.hpp"
#include "shell/shell.hpp"
#include "updates/updates.hpp"
#include "window/app_context.hpp"
#include "window/window_shell.hpp"

namespace {

using lumra::window::AppContext;

constexpr std::size_t startup_stack = 8 * 1024 * 1024;

struct Startup {
  lumra::window::PageAssets assets;
  std::optional<AppContext> context;
};

void* build_context(void* data) {
  auto* startup = static_cast<Startup*>(data);
  lumra::platform::AltStack stack;
  pthread_setname_np(pthread_self(), "lumra-startup");
  try {
#ifdef LUMRA_AUTOMATION
    // Test hook: lets a test watch the start-up thread fail.
    if (std::getenv("LUMRA_TEST_CONTEXT_PANIC")) lumra::crash::panic("context builder failed on request of a test");
#endif
    startup->context.emplace(lumra::window::build_app_context(std::move(startup->assets)));
  } catch (...) {
    lumra::crash::record_exception(std::current_exception());
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack; the main thread waits.
AppContext build_context_on_startup_thread(lumra::window::PageAssets assets) {
  Startup startup{std::move(assets), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, startup_stack);
  pthread_t thread;
  int failed = pthread_create(&thread, &attributes, build_context, &startup);
  pthread_attr_destroy(&attributes);
  if (failed) lumra::crash::panic("unable to create thread with 8MiB stack: " + std::string(std::strerror(failed)));
  pthread_join(thread, nullptr);
  if (!startup.context) {
    std::fputs("error: the generated application context panicked during creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*startup.context);
}

void setup(lumra::App& app) {
  // Starts the once-only login environment now, so the first program launch finds it ready.
  try {
    // Detached: it touches only the login values, which live for the run.
    lumra::platform::start_thread([] { lumra::shell::login_path(); }).detach();
  } catch (const std::system_error& error) {
    lumra::crash::panic("failed to spawn thread: " + std::string(error.what()));
  }
  lumra::updates::start(app);
}

}  // namespace

int main() {
  lumra::platform::AltStack stack;
  lumra::crash::install_panic_log(lumra::crash::folder_from_environment());

  // The shell carries the native dialogs (the folder chooser) and hosts the updater.
  lumra::window::WindowShell shell;
  auto app = lumra::make_app(shell);
#ifdef LUMRA_AUTOMATION
  // The end-to-end tests check what must run on the main thread.
  lumra::platform::enable_main_thread_checks();
  // The end-to-end tests point the chat gateway at a local server.
  if (const char* gateway = std::getenv("LUMRA_TEST_GATEWAY_URL")) app->state<lumra::ai::ChatState>().gateway = gateway;
#endif
  lumra::Bridge bridge(*app, lumra::build_command_table());
  shell.set_dispatcher(bridge);
  shell.set_setup_hook([&app] { setup(*app); });
  shell.set_page_lost_hook([&app] { lumra::end_page_work(*app); });

  AppContext context = build_context_on_startup_thread(lumra::window::embedded_page_assets());

  if (auto built = shell.build(std::move(context)); !built) {
    try {
      lumra::crash::panic("error while building Lumra IDE: " + built.error());
    } catch (...) {
      lumra::crash::record_exception(std::current_exception());
    }
    std::_Exit(101);
  }
  shell.run();

  lumra::on_final_exit(*app);
  shell.finish();
  std::fflush(stdout);
  std::fflush(stderr);
  // Workers may still wait on children or dialogs; nothing of theirs is owed anymore.
  std::_Exit(0);
}
