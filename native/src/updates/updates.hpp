#pragma once
// Self-update while running as an AppImage: the update loop, checks (automatic and
// manual), the restart question and the install.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/app.hpp"
#include "core/poison.hpp"
#include "platform/thread.hpp"
#include "updates/install.hpp"
#include "updates/url.hpp"

namespace lumra::updates {

// A downloaded and verified release waiting for the user's restart.
struct PendingUpdate {
  std::string version;
  PackageFile package;  // the whole package as verified, in an unnamed file
  std::string target;   // the AppImage it replaces
};

struct Updates {
  Poisonable<std::optional<PendingUpdate>> pending;
  std::atomic<bool> checking{false};
  // The release key; empty means the manifest's (a test driver sets its own).
  std::string pubkey;
  std::size_t package_limit = std::size_t(1) << 30;

  // Shared with the answers of "Update ready" dialogs, which may come after this
  // object has gone: once closed, an answer counts as "Later".
  std::shared_ptr<platform::ThreadSet> installs = std::make_shared<platform::ThreadSet>();
  std::jthread loop;

  Updates() = default;
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;
  // Stops the loop (and a check it runs) and joins it and every install.
  ~Updates();
};

struct Schedule {
  std::chrono::milliseconds first{std::chrono::seconds(30)};
  std::chrono::milliseconds interval{std::chrono::hours(4)};
  // Waits that long unless stopped first; false when stopped.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> wait = wait_unless_stopped;

  static bool wait_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop);
};

// Called once by the set-up hook; starts the update loop when running as an AppImage.
void start(App& app, Schedule schedule = {});

// One check; every outcome is reported through dialogs and "[updates] " lines.
// The runtime's shutdown stops it, and a stopped check reports nothing.
void check(App& app, bool manual);

// Found (the version now pending), no update (nothing), or the failure's text.
std::expected<std::optional<std::string>, std::string> download(Updates& updates, std::stop_token stop = {});

// The feed URL with its placeholders, or "bad update URL ...".
std::expected<Url, std::string> endpoint();

// Shows "Update ready"; "Restart Now" starts the install thread.
void ask_to_restart(App& app, const std::string& version);

// On the install thread: installs the pending update and asks for the restart.
void install_and_restart(App& app);

// Returns once no install thread is running (the command-line driver waits at its end).
void wait_for_installs(App& app);

}  // namespace lumra::updates
