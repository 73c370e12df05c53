#pragma once
// Self-update while running as an AppImage: the update loop, checks (automatic and
// manual), the restart question and the install.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/app.hpp"
#include "core/poison.hpp"
#include "updates/url.hpp"

namespace lumra::updates {

// A downloaded and verified release waiting for the user's restart.
struct PendingUpdate {
  std::string version;
  std::string package;  // the whole package as verified
  std::string target;   // the AppImage it replaces
};

struct Updates {
  Poisonable<std::optional<PendingUpdate>> pending;
  std::atomic<bool> checking{false};
  // The release key; empty means the manifest's (a test driver sets its own).
  std::string pubkey;

  // Install threads still running.
  std::mutex install_mutex;
  std::condition_variable install_done;
  int installs = 0;
};

struct Schedule {
  std::chrono::milliseconds first{std::chrono::seconds(30)};
  std::chrono::milliseconds interval{std::chrono::hours(4)};
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// Called once by the set-up hook; starts the update loop when running as an AppImage.
void start(App& app, Schedule schedule = {});

// One check; every outcome is reported through dialogs and "[updates] " lines.
void check(App& app, bool manual);

// Found (the version now pending), no update (nothing), or the failure's text.
std::expected<std::optional<std::string>, std::string> download(App& app);

// The feed URL with its placeholders, or "bad update URL ...".
std::expected<Url, std::string> endpoint();

// Shows "Update ready"; "Restart Now" starts the install thread.
void ask_to_restart(App& app, const std::string& version);

// On the install thread: installs the pending update and asks for the restart.
void install_and_restart(App& app);

// Returns once no install thread is running (the command-line driver waits at its end).
void wait_for_installs(App& app);

}  // namespace lumra::updates
