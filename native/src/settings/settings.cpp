#include "settings/settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "fsops/fsops.hpp"
#include "fsops/paths.hpp"
#include "core/manifest.hpp"
#include "settings/secret.hpp"

namespace lumra::settings {
namespace fs = std::filesystem;
namespace {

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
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

Loaded load_with_origin(App& app) {
  Loaded loaded;
  if (auto path = file(app))
    if (auto record = read_file(*path)) loaded.record = std::move(*record);
  auto& key = loaded.record.openrouter_api_key;
  if (!key.empty()) {
    loaded.key_from_file = true;
    secret::learned_from_file();
  } else if (auto stored = secret::fetch()) {
    key = std::move(*stored);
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

std::expected<fs::path, std::string> file(App&) {
  auto dir = data_directory();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = fsops::make_folders(*dir); !made)
    return std::unexpected("cannot create " + fsops::page_path(dir->native()) + ": " + made.error());
  return *dir / "settings.json";
}

Settings load(App& app) { return load_with_origin(app).record; }

std::expected<void, std::string> save(App& app, const Settings& record) {
  auto path = file(app);
  if (!path) return std::unexpected(path.error());
  auto stored = secret::put(record.openrouter_api_key);
  // A key the store did not take stays where it was: a key typed now never
  // reaches the file, and a key not yet moved is not lost.
  Settings written = record;
  written.openrouter_api_key.clear();
  if (!stored)
    if (auto before = read_file(*path)) written.openrouter_api_key = std::move(before->openrouter_api_key);
  // Owner-only from the start: the text may hold the key for a moment.
  if (auto replaced = fsops::write_atomically(*path, file_text(written), /*owner_only=*/true, "settings.json.tmp");
      !replaced)
    return std::unexpected("cannot write settings: " + replaced.error());
  if (!stored) return std::unexpected("cannot write settings: " + stored.error());
  return {};
}

bool migrate_paths(Settings& record, const Resolver& resolve) {
  bool changed = migrate_projects(record.projects, resolve);
  changed |= migrate_path(record.active_project, resolve);
  changed |= migrate_keys(record.claude_sessions, resolve);
  changed |= migrate_keys(record.ai_tabs, resolve);
  return changed;
}

Settings load_for_page(App& app, const Resolver& resolve) {
  auto [record, key_from_file] = load_with_origin(app);
  // Rewriting moves a key still in the file to the secret store; a failure of
  // this save is dropped and the page gets the record all the same.
  if (migrate_paths(record, resolve) || key_from_file) (void)save(app, record);
  return record;
}

}  // namespace lumra::settings
