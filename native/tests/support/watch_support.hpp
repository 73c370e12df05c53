#pragma once
// Folders, files, git repositories and an event-recording page for the file list
// and watcher tests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/app.hpp"

namespace lumra::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class WatchFolder {
 public:
  WatchFolder();
  ~WatchFolder();
  WatchFolder(const WatchFolder&) = delete;
  WatchFolder& operator=(const WatchFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes the file, creating its folders.
void watch_write(const std::string& path, const std::string& content = "x");

// Runs a shell command line (test set-up only); true when it exits with 0.
bool watch_sh(const std::string& line);

// A HOME of its own with a git identity, so tests never read the user's git config.
class WatchGitHome {
 public:
  WatchGitHome();
  ~WatchGitHome();

 private:
  WatchFolder home_;
  std::string old_home_;
  bool had_home_ = false;
};

// A git repository at `folder` with `tracked` committed.
void watch_git_repo(const std::string& folder, const std::vector<std::string>& tracked);

struct WatchEvent {
  std::chrono::steady_clock::time_point at;
  std::string name;
  Json payload;
};

// A page host that records every event with its arrival time.
class WatchShell : public PageHost {
 public:
  void emit(std::string_view event, std::string payload) override;
  void run_on_main(std::function<void()> work) override { work(); }
  void pick_folder(std::string, std::function<void(std::optional<std::string>)>) override {}
  void request_restart() override {}

  std::vector<WatchEvent> events();
  // Waits until `done` holds for the events so far, or `limit` passes; the events then.
  std::vector<WatchEvent> wait_for(const std::function<bool(const std::vector<WatchEvent>&)>& done,
                                   std::chrono::milliseconds limit);
  // The events that arrive within `span` from now, plus those before.
  std::vector<WatchEvent> settle(std::chrono::milliseconds span);
  void clear();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<WatchEvent> events_;
};

}  // namespace lumra::test
