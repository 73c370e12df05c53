/*
 * Sets up real folders and git repositories for tests and records the events sent to a page. The
 * git helper builds on the file writer and the shell runner, and its commit takes its identity
 * from HOME, which the HOME guard points at a temporary folder. Recorded events sit in one list
 * under a mutex: emitting appends and wakes waiters, and readers get copies.
 */
#include "support/watch_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace lumra::test {

namespace fs = std::filesystem;

WatchFolder::WatchFolder() {
  std::string pattern = (fs::temp_directory_path() / "lumra-watch-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and the string then holds
  // the real path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

WatchFolder::~WatchFolder() {
  std::error_code ignored;
  // Unreadable folders made by a test would stop the removal.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  // Each folder is opened up before the increment that descends into it. Links are skipped because
  // changing permissions follows them, possibly to a target outside this folder.
  for (auto at = fs::recursive_directory_iterator(path_, ignored); at != fs::recursive_directory_iterator();
       at.increment(ignored))
    if (!at->is_symlink(ignored)) fs::permissions(at->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void watch_write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool watch_sh(const std::string& line) { return std::system(line.c_str()) == 0; }

WatchGitHome::WatchGitHome() {
  if (const char* home = std::getenv("HOME")) {
    had_home_ = true;
    old_home_ = home;
  }
  setenv("HOME", home_.path().c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  watch_write(home_ / ".gitconfig",
              "[user]\n\tname = Watch Test\n\temail = watch@example.invalid\n"
              "[init]\n\tdefaultBranch = main\n");
}

// HOME is put back before the member folder it pointed to is removed; a HOME that was unset
// becomes unset again.
WatchGitHome::~WatchGitHome() {
  if (had_home_)
    setenv("HOME", old_home_.c_str(), 1);
  else
    unsetenv("HOME");
}

void watch_git_repo(const std::string& folder, const std::vector<std::string>& tracked) {
  fs::create_directories(folder);
  std::string line = "cd '" + folder + "' && git init -q";
  for (const auto& file : tracked) {
    watch_write(folder + "/" + file, "tracked\n");
    line += " && git add -- '" + file + "'";
  }
  // With nothing staged git commit would fail, so an empty list leaves a repository without
  // commits.
  if (!tracked.empty()) line += " && git commit -q -m start";
  if (!watch_sh(line)) throw std::runtime_error("git set-up failed in " + folder);
}

void WatchShell::emit(std::string_view event, std::string payload) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back({std::chrono::steady_clock::now(), std::string(event), Json::parse(payload)});
  }
  arrived_.notify_all();
}

std::vector<WatchEvent> WatchShell::events() {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

std::vector<WatchEvent> WatchShell::wait_for(const std::function<bool(const std::vector<WatchEvent>&)>& done,
                                             std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mutex_);
  // The predicate runs with the mutex held, so it must look only at its argument: calling events()
  // or clear() from it would deadlock.
  arrived_.wait_for(hold, limit, [&] { return done(events_); });
  return events_;
}

std::vector<WatchEvent> WatchShell::settle(std::chrono::milliseconds span) {
  std::this_thread::sleep_for(span);
  return events();
}

void WatchShell::clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.clear();
}

}  // namespace lumra::test
