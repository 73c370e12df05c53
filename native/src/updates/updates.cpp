/*
 * Finds, fetches and installs a newer release in three steps. A check, run by the loop thread or
 * by a direct call, downloads a package into the shared pending slot, a dialog asks the user, and
 * a "Restart Now" answer starts a thread that takes the package out and installs it. The slot's
 * lock and the checking flag are what these threads share, and neither is held while a dialog is
 * open. Failures travel as text in std::expected up to the function that logs or shows them.
 */
#include "updates/updates.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/manifest.hpp"
#include "platform/fd.hpp"
#include "updates/client.hpp"

namespace lumra::updates {
namespace {

using Found = std::expected<std::optional<std::string>, std::string>;

constexpr std::string_view restart_now = "Restart Now";

// What the update threads reach: the state and the page's host, never the
// application handle, which may be going while they stop.
struct Peer {
  // Both references must outlive every thread that holds a Peer; the destructor of Updates joins
  // those threads for that reason.
  Updates& updates;
  PageHost& host;
};

// The AppImage runtime sets APPIMAGE to the path of the image. Only its presence is tested here,
// so an empty value counts too.
bool running_as_appimage() { return std::getenv("APPIMAGE") != nullptr; }

// The line is put together first and handed over in one call. A failed write is ignored, since
// there is nowhere left to report it.
void log_line(std::string_view text) {
  (void)platform::write_all(STDERR_FILENO, "[updates] " + std::string(text) + "\n");
}

const std::string& product_name() { return manifest::context().product_name; }

void show_notice(PageHost& host, std::string title, DialogKind kind, std::string text) {
  host.message_dialog({std::move(title), kind, std::move(text), {"OK"}}, [](std::string) {});
}

// The version of the pending update, if any; the lock is held for the copy only.
Found pending_version(Updates& updates) {
  auto pending = updates.pending.lock();
  if (!pending) return std::unexpected(pending.error());
  // The first star opens the expected and the second the lock guard, which leaves the optional
  // itself to test.
  if (!**pending) return std::nullopt;
  return (**pending)->version;
}

// Moves the update out and leaves the slot empty under one lock, so two answers can never install
// the same package.
std::expected<std::optional<PendingUpdate>, std::string> take_pending(Updates& updates) {
  auto pending = updates.pending.lock();
  if (!pending) return std::unexpected(pending.error());
  return std::exchange(**pending, std::nullopt);
}

// The values are given by position, so their order must follow the fields of ClientConfig.
ClientConfig client_config(const Updates& updates, std::stop_token stop) {
  const auto& context = manifest::context();
  const char* target = std::getenv("APPIMAGE");
  return {updates.pubkey.empty() ? context.updater.pubkey : updates.pubkey,
          context.updater.require_signed_version,
          context.version,
          target ? target : "",
          updates.package_limit,
          std::move(stop)};
}

// The package leaves the slot before it is installed. After a failed install nothing is pending,
// and the next check downloads again.
void install_and_restart(const Peer& peer) {
  auto taken = take_pending(peer.updates);
  // An older "Update ready" answered after the package was used finds nothing.
  if (taken && !*taken) return;
  // A lock error is turned into a failed install, so both kinds of failure share the log line and
  // the notice below.
  auto installed = taken ? install_package((*taken)->package, (*taken)->target)
                         : std::expected<void, std::string>(std::unexpected(taken.error()));
  if (installed) {
    peer.host.request_restart();
    return;
  }
  log_line("install failed: " + installed.error());
  show_notice(peer.host, "Update failed", DialogKind::warning,
              "The update couldn't be installed.\n\n" + installed.error());
}

void ask_to_restart(const Peer& peer, const std::string& version) {
  MessageDialog dialog{"Update ready", DialogKind::info,
                       product_name() + " " + version +
                           " is ready. Restart now to finish updating. Or keep working and restart later.",
                       {std::string(restart_now), "Later"}};
  // The install set is closed before the state goes, so a thread it starts finds it.
  peer.host.message_dialog(std::move(dialog), [peer, installs = peer.updates.installs](std::string answer) {
    // Any other answer changes nothing: the update stays in the slot, and a manual check can ask
    // again.
    if (std::string_view(answer) != restart_now) return;
    // The restart ends the page: it may ask the user first, and work kept leaves the update pending.
    peer.host.confirm_quit([peer, installs] {
      try {
        // The stop token is ignored, so an install that has begun is not cut short by a stop
        // request.
        installs->start([peer](std::stop_token) { install_and_restart(peer); });
      } catch (const std::system_error& error) {
        // The update stays pending for a later answer.
        log_line("install failed: " + std::string(error.what()));
      }
    });
  });
}

void check(const Peer& peer, bool manual, std::stop_token stop) {
  if (!running_as_appimage()) return;
  auto& updates = peer.updates;
  // exchange returns the old value, so just one caller gets past this line at a time. A check that
  // finds another running leaves silently, even a manual one.
  if (updates.checking.exchange(true)) return;
  Found pending = pending_version(updates);
  // The first test is for a readable slot, the second for a version in it. An unreadable slot
  // skips the download, and its error becomes the result.
  bool already_pending = pending && *pending;
  // A pending update is not fetched again.
  Found result = !pending || already_pending ? pending : download(updates, stop);
  // Cleared before any dialog is shown, so an unanswered question doesn't block later checks.
  updates.checking.store(false);

  // Only a manual check asks again about a pending update; a stopped one reports nothing.
  if ((already_pending && !manual) || stop.stop_requested()) return;
  // An automatic check only logs its failure; the notice is kept for a user who asked.
  if (!result) {
    log_line(result.error());
    if (manual)
      show_notice(peer.host, "Update check failed", DialogKind::warning,
                  product_name() + " couldn't check for updates. Check your connection and try again.\n\n" +
                      result.error());
  } else if (*result) {
    ask_to_restart(peer, **result);
  } else if (manual) {
    show_notice(peer.host, "You're up to date", DialogKind::info,
                product_name() + " " + manifest::context().version.text() + " is the newest version.");
  }
}

}  // namespace

Updates::~Updates() {
  // Closing comes first so that no dialog answer can start an install during the teardown.
  // Assigning an empty jthread then requests a stop and joins the loop while the other members
  // still exist.
  installs->close();
  loop = {};
}

bool Schedule::wait_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock<std::mutex> hold(mutex);
  // Nothing notifies this local condition variable and the predicate is never true, so the wait
  // ends by timeout or by the stop token alone.
  woken.wait_for(hold, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

void start(App& app, Schedule schedule) {
  if (!running_as_appimage()) return;
  Peer peer{app.state<Updates>(), app.host()};
  try {
    // The thread owns its copy of the schedule and reaches the application only through the peer.
    peer.updates.loop = platform::start_jthread([peer, schedule = std::move(schedule)](std::stop_token stop) {
      if (!schedule.wait(schedule.first, stop)) return;
      // The interval counts from the end of one check to the start of the next, so a slow download
      // delays the following check and checks of this loop never overlap.
      do check(peer, false, stop);
      while (schedule.wait(schedule.interval, stop));
    });
  } catch (const std::system_error& error) {
    // The program keeps running, without updates for this run.
    log_line("the update thread could not start: " + std::string(error.what()));
  }
}

// Runs on the calling thread and returns after any download is finished; the stop token is the
// runtime's, not the loop's.
void check(App& app, bool manual) {
  check(Peer{app.state<Updates>(), app.host()}, manual, app.runtime().stop_token());
}

// Each step returns its error at once, so the slot changes only after a complete download.
std::expected<std::optional<std::string>, std::string> download(Updates& updates, std::stop_token stop) {
  auto url = endpoint();
  if (!url) return std::unexpected(url.error());
  auto client = Client::build(std::move(*url), client_config(updates, std::move(stop)));
  if (!client) return std::unexpected(client.error());
  auto update = client->check();
  if (!update) return std::unexpected(update.error());
  if (!*update) return std::nullopt;
  auto package = client->download(**update);
  if (!package) return std::unexpected(package.error());
  // Locked only now, so the slot stays free for other threads during the network work. An update
  // already there is replaced.
  auto pending = updates.pending.lock();
  if (!pending) return std::unexpected(pending.error());
  **pending = PendingUpdate{(*update)->version, std::move(*package), client->config().target};
  return (*update)->version;
}

std::expected<Url, std::string> endpoint() {
  const auto& context = manifest::context();
  return feed_url(feed_base(), context.package_name, context.version);
}

void ask_to_restart(App& app, const std::string& version) {
  ask_to_restart(Peer{app.state<Updates>(), app.host()}, version);
}

void install_and_restart(App& app) { install_and_restart(Peer{app.state<Updates>(), app.host()}); }

void wait_for_installs(App& app) { app.state<Updates>().installs->wait_until_idle(); }

}  // namespace lumra::updates
