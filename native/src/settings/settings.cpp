#include "settings/settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/manifest.hpp"
#include "fsops/paths.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "settings/secret.hpp"

namespace lumra::settings {
namespace fs = std::filesystem;
namespace {

constexpr auto save_lock_wait = std::chrono::seconds(2);

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::string> read_whole(const fs::path& path) {
  platform::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  auto text = platform::read_bounded(file.get(), std::numeric_limits<std::size_t>::max());
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string write_failure(const std::string& detail) { return "cannot write settings: " + detail; }

// Saves never overlap: one at a time in this process, and across processes an
// advisory lock on a file beside the settings file, held from the temporary
// file's creation to the rename. The wait is bounded, so an instance that was
// stopped while it held the lock cannot freeze this one.
class SaveLock {
 public:
  static std::expected<SaveLock, std::string> take(const fs::path& folder) {
    const auto deadline = std::chrono::steady_clock::now() + save_lock_wait;
    Turn in_process(saving().enter(deadline) ? &saving() : nullptr);
    if (!in_process) return std::unexpected(write_failure(held_text));
    platform::Fd file(::open((folder / lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(write_failure(platform::os_error_text(errno)));
    if (auto locked = platform::lock_exclusive(file, folder / lock_name, deadline); !locked)
      return std::unexpected(write_failure(locked.error() == EWOULDBLOCK ? held_text
                                                                           : platform::os_error_text(locked.error())));
    return SaveLock(std::move(in_process), std::move(file));
  }

 private:
  static constexpr const char* lock_name = "settings.json.lock";
  static constexpr const char* held_text = "settings.json.lock is held by another process";
  // First come, first served: a thread that saves again and again cannot keep
  // another waiting past its bound, as a plain mutex may.
  class Queue {
   public:
    bool enter(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock hold(mutex_);
      const std::uint64_t ticket = next_++;
      waiting_.insert(ticket);
      bool entered = changed_.wait_until(hold, deadline, [&] { return !busy_ && *waiting_.begin() == ticket; });
      waiting_.erase(ticket);
      busy_ = busy_ || entered;
      // A waiter that gave up may have been the first in line.
      if (!entered) changed_.notify_all();
      return entered;
    }
    void leave() {
      {
        std::lock_guard hold(mutex_);
        busy_ = false;
      }
      changed_.notify_all();
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::uint64_t> waiting_;
    std::uint64_t next_ = 0;
    bool busy_ = false;
  };
  struct Leave {
    void operator()(Queue* queue) const { queue->leave(); }
  };
  using Turn = std::unique_ptr<Queue, Leave>;

  static Queue& saving() {
    static Queue queue;
    return queue;
  }
  SaveLock(Turn in_process, platform::Fd file) : in_process_(std::move(in_process)), file_(std::move(file)) {}

  Turn in_process_;
  platform::Fd file_;  // closing it releases the advisory lock
};

// The Part's fixed temporary name, which the save lock keeps to one writer; no
// fallback to writing the settings file in place.
std::expected<void, std::string> replace_settings_file(const fs::path& path, const std::string& text) {
  auto lock = SaveLock::take(path.parent_path());
  if (!lock) return std::unexpected(lock.error());
  platform::Replacement how;
  how.mode = 0600;
  how.exact_mode = 0600;
  how.temp_name = "settings.json.tmp";
  if (auto replaced = platform::replace_file(platform::through_links(path.native()), text, how); !replaced)
    return std::unexpected(write_failure(platform::os_error_text(replaced.error())));
  return {};
}

// The record the file holds, or nothing when it is missing or damaged.
std::optional<Settings> read_file(const fs::path& path) {
  auto text = read_whole(path);
  if (!text) return std::nullopt;
  auto record = parse(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

struct Loaded {
  Settings record;
  bool key_from_file = false;
};

Loaded load_with_origin() {
  Loaded loaded;
  if (auto path = file())
    if (auto record = read_file(*path)) loaded.record = std::move(*record);
  auto& key = loaded.record.openrouter_api_key;
  if (!key.empty()) {
    loaded.key_from_file = true;
    secret::learned_from_file();
  } else if (auto stored = secret::fetch()) {
    key = std::move(*stored);
  } else {
    loaded.record.key_locked = stored.error() == secret::Unread::locked;
  }
  return loaded;
}

bool migrate_projects(std::vector<Project>& projects, const Resolver& resolve) {
  bool changed = false;
  std::set<std::string> seen;
  std::vector<Project> kept;
  for (auto& project : projects) {
    std::string resolved = resolve(project.path);
    changed |= resolved != project.path;
    if (!seen.insert(resolved).second) {
      changed = true;
      continue;
    }
    kept.push_back({std::move(resolved), std::move(project.name)});
  }
  projects = std::move(kept);
  return changed;
}

bool migrate_path(std::optional<std::string>& path, const Resolver& resolve) {
  if (!path) return false;
  std::string resolved = resolve(*path);
  if (resolved == *path) return false;
  path = std::move(resolved);
  return true;
}

// Old keys are visited in ascending order: a key already in resolved form wins
// over rewritten ones, else the smallest old key does.
bool migrate_keys(TextMap& map, const Resolver& resolve) {
  bool changed = false;
  TextMap rebuilt;
  for (auto& [key, value] : map) {
    std::string resolved = resolve(key);
    if (resolved == key) {
      rebuilt.insert_or_assign(key, std::move(value));
    } else {
      changed = true;
      rebuilt.try_emplace(std::move(resolved), std::move(value));
    }
  }
  map = std::move(rebuilt);
  return changed;
}

}  // namespace

std::expected<fs::path, std::string> data_directory() {
  fs::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && fs::path(data).is_absolute())
    base = data;
  else if (auto home = home_folder())
    base = *home / ".local" / "share";
  else
    return std::unexpected(std::string("unknown path"));
  return base / manifest::identifier;
}

std::expected<fs::path, std::string> file() {
  auto dir = data_directory();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = platform::make_folders(dir->native()); !made)
    return std::unexpected("cannot create " + fsops::page_path(dir->native()) + ": " +
                           platform::os_error_text(made.error()));
  return *dir / "settings.json";
}

Settings load() { return load_with_origin().record; }

std::expected<Saved, std::string> save(const Settings& record) {
  auto path = file();
  if (!path) return std::unexpected(path.error());
  auto stored = secret::put(record.openrouter_api_key);
  // A key the store did not take stays where it was: a key typed now never
  // reaches the file, and a key not yet moved is not lost.
  Settings written = record;
  written.openrouter_api_key.clear();
  if (!stored)
    if (auto before = read_file(*path)) written.openrouter_api_key = std::move(before->openrouter_api_key);
  // Owner-only from the start: the text may hold the key for a moment.
  if (auto replaced = replace_settings_file(*path, file_text(written)); !replaced)
    return std::unexpected(replaced.error());
  if (!stored) return Saved{stored.error()};
  return Saved{};
}

bool migrate_paths(Settings& record, const Resolver& resolve) {
  bool changed = migrate_projects(record.projects, resolve);
  changed |= migrate_path(record.active_project, resolve);
  changed |= migrate_keys(record.claude_sessions, resolve);
  changed |= migrate_keys(record.ai_tabs, resolve);
  return changed;
}

Settings load_for_page(const Resolver& resolve) {
  auto [record, key_from_file] = load_with_origin();
  // Rewriting moves a key still in the file to the secret store; a failure of
  // this save is dropped and the page gets the record all the same.
  if (migrate_paths(record, resolve) || key_from_file) (void)save(record);
  return record;
}

}  // namespace lumra::settings
