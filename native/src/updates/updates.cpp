#include "updates/updates.hpp"

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <system_error>

#include "core/crash.hpp"
#include "core/manifest.hpp"
#include "platform/thread.hpp"
#include "updates/client.hpp"
#include "updates/install.hpp"

namespace lumra::updates {
namespace {

using Found = std::expected<std::optional<std::string>, std::string>;

constexpr std::string_view restart_now = "Restart Now";

bool running_as_appimage() { return std::getenv("APPIMAGE") != nullptr; }

void log_line(std::string_view text) {
  std::string line = "[updates] " + std::string(text) + "\n";
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

const std::string& product_name() { return manifest::context().product_name; }

void show_notice(App& app, std::string title, DialogKind kind, std::string text) {
  app.host().message_dialog({std::move(title), kind, std::move(text), {"OK"}}, [](std::string) {});
}

// Runs `body` on the runtime's blocking pool and waits for it here; a crash in it
// is recorded and becomes the result's text.
Found on_blocking_pool(App& app, std::function<Found()> body) {
  auto result = std::make_shared<std::promise<Found>>();
  auto future = result->get_future();
  app.runtime().spawn_blocking([result, body = std::move(body)] {
    try {
      result->set_value(body());
    } catch (...) {
      auto message = crash::record_exception(std::current_exception());
      result->set_value(std::unexpected(message.value_or("the update check crashed")));
    }
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    // Dropped unstarted: the runtime is shutting down.
    return std::unexpected(std::string("the update check was cancelled"));
  }
}

// The version of the pending update, if any; the lock is held for the copy only.
Found pending_version(Updates& updates) {
  auto pending = updates.pending.lock();
  if (!pending) return std::unexpected(pending.error());
  if (!**pending) return std::nullopt;
  return (**pending)->version;
}

std::expected<std::optional<PendingUpdate>, std::string> take_pending(Updates& updates) {
  auto pending = updates.pending.lock();
  if (!pending) return std::unexpected(pending.error());
  return std::exchange(**pending, std::nullopt);
}

ClientConfig client_config(App& app) {
  const auto& context = manifest::context();
  const auto& key = app.state<Updates>().pubkey;
  const char* target = std::getenv("APPIMAGE");
  return {key.empty() ? context.updater.pubkey : key, context.updater.require_signed_version, context.version,
          target ? target : ""};
}

void start_install_thread(App& app) {
  auto& updates = app.state<Updates>();
  {
    std::lock_guard<std::mutex> hold(updates.install_mutex);
    ++updates.installs;
  }
  auto finished = [&updates] {
    std::lock_guard<std::mutex> hold(updates.install_mutex);
    --updates.installs;
    updates.install_done.notify_all();
  };
  try {
    platform::start_thread([&app, finished] {
      install_and_restart(app);
      finished();
    }).detach();
  } catch (const std::system_error& error) {
    // The update stays pending for a later answer.
    finished();
    log_line("install failed: " + std::string(error.what()));
  }
}

}  // namespace

void start(App& app, Schedule schedule) {
  if (!running_as_appimage()) return;
  try {
    platform::start_thread([&app, schedule = std::move(schedule)] {
      schedule.sleep(schedule.first);
      for (;;) {
        check(app, false);
        schedule.sleep(schedule.interval);
      }
    }).detach();
  } catch (const std::system_error& error) {
    // The program keeps running, without updates for this run.
    log_line("the update thread could not start: " + std::string(error.what()));
  }
}

void check(App& app, bool manual) {
  if (!running_as_appimage()) return;
  auto& updates = app.state<Updates>();
  if (updates.checking.exchange(true)) return;
  Found pending = pending_version(updates);
  bool already_pending = pending && *pending;
  // A pending update is not fetched again.
  Found result = !pending || already_pending ? pending : on_blocking_pool(app, [&app] { return download(app); });
  updates.checking.store(false);

  // Only a manual check asks again about a pending update.
  if (already_pending && !manual) return;
  if (!result) {
    log_line(result.error());
    if (manual)
      show_notice(app, "Update check failed", DialogKind::warning,
                  product_name() + " couldn't check for updates. Check your connection and try again.\n\n" +
                      result.error());
  } else if (*result) {
    ask_to_restart(app, **result);
  } else if (manual) {
    show_notice(app, "You're up to date", DialogKind::info,
                product_name() + " " + manifest::context().version.text() + " is the newest version.");
  }
}

std::expected<std::optional<std::string>, std::string> download(App& app) {
  auto url = endpoint();
  if (!url) return std::unexpected(url.error());
  auto client = Client::build(std::move(*url), client_config(app));
  if (!client) return std::unexpected(client.error());
  auto update = client->check();
  if (!update) return std::unexpected(update.error());
  if (!*update) return std::nullopt;
  auto package = client->download(**update);
  if (!package) return std::unexpected(package.error());
  auto pending = app.state<Updates>().pending.lock();
  if (!pending) return std::unexpected(pending.error());
  **pending = PendingUpdate{(*update)->version, std::move(*package), client->config().target};
  return (*update)->version;
}

std::expected<Url, std::string> endpoint() {
  const auto& context = manifest::context();
  return feed_url(feed_base(), context.package_name, context.version);
}

void ask_to_restart(App& app, const std::string& version) {
  MessageDialog dialog{"Update ready", DialogKind::info,
                       product_name() + " " + version +
                           " is ready. Restart now to finish updating. Or keep working and restart later.",
                       {std::string(restart_now), "Later"}};
  app.host().message_dialog(std::move(dialog), [&app](std::string answer) {
    if (std::string_view(answer) == restart_now) start_install_thread(app);
  });
}

void install_and_restart(App& app) {
  auto taken = take_pending(app.state<Updates>());
  // An older "Update ready" answered after the package was used finds nothing.
  if (taken && !*taken) return;
  auto installed = taken ? install_package((*taken)->package, (*taken)->target)
                         : std::expected<void, std::string>(std::unexpected(taken.error()));
  if (installed) {
    app.host().request_restart();
    return;
  }
  log_line("install failed: " + installed.error());
  show_notice(app, "Update failed", DialogKind::warning, "The update couldn't be installed.\n\n" + installed.error());
}

void wait_for_installs(App& app) {
  auto& updates = app.state<Updates>();
  std::unique_lock<std::mutex> hold(updates.install_mutex);
  updates.install_done.wait(hold, [&updates] { return updates.installs == 0; });
}

}  // namespace lumra::updates
