#include "shell/git_filters.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace lumra::shell {
namespace {

// The files whose versions the names depend on, by absolute path, in this order.
const std::vector<std::string> paths_read = {"rev-parse",  "--path-format=absolute", "--git-path", "config",
                                             "--git-path", "config.worktree",        "--git-path", "HEAD"};
const std::vector<std::string> names_read = {"config",       "-z", "--show-scope", "--show-origin",
                                             "--get-regexp", R"(^(filter|include|includeif)\.)"};

constexpr std::string_view filter_section = "filter.";
constexpr std::string_view file_origin = "file:";
// A few repositories at a time are usual (a project, its submodules); many mean a
// page that names folders at will.
constexpr std::size_t known_limit = 256;

// What a file's stat data says of its version: any change is a new one.
struct Stamp {
  std::string path;
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0, changed = 0;
  bool operator==(const Stamp&) const = default;
};

std::int64_t nanoseconds(const timespec& at) { return std::int64_t(at.tv_sec) * 1'000'000'000 + at.tv_nsec; }

Stamp stamp_of(std::string path) {
  Stamp stamp{std::move(path)};
  struct stat info {};
  // Links followed, as git follows them; stat opens nothing, so a FIFO costs no wait.
  if (::stat(stamp.path.c_str(), &info) != 0) return stamp;
  stamp.present = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modified = nanoseconds(info.st_mtim);
  stamp.changed = nanoseconds(info.st_ctim);
  return stamp;
}

struct Known {
  std::vector<Stamp> stamps;
  GitSettings off;
};

class KnownNames {
 public:
  std::shared_ptr<const Known> find(const std::string& repo) {
    std::shared_ptr<const Known> known;
    {
      std::lock_guard lock(mutex_);
      auto found = known_.find(repo);
      if (found == known_.end()) return nullptr;
      known = found->second;
    }
    bool same = std::all_of(known->stamps.begin(), known->stamps.end(),
                            [](const Stamp& stamp) { return stamp_of(stamp.path) == stamp; });
    return same ? known : nullptr;
  }

  void keep(const std::string& repo, Known known) {
    std::lock_guard lock(mutex_);
    if (known_.size() >= known_limit) known_.clear();
    known_[repo] = std::make_shared<const Known>(std::move(known));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Known>> known_;
};

// Never destroyed: a read on a thread of its own may still ask after main returns.
KnownNames& known_names() {
  static auto* names = new KnownNames;
  return *names;
}

GitRun bounded_read(const std::string& repo, const std::vector<std::string>& args) {
  auto child = git_cmd(repo);
  child.read_limit(git_read_limit()).args(args);
  return {args, child.output()};
}

// Not started, stopped for going silent or by a signal (the exit's stop among them):
// no read may follow it.
bool cut_short(const GitRun& run) { return !run.ran || run.ran->timed_out || !run.ran->status.code(); }

// One entry of the listing: scope, origin, then the key and its value after a line feed.
struct Entry {
  std::string_view scope, origin, key, value;
};

std::vector<Entry> entries_of(std::string_view listing) {
  std::vector<Entry> entries;
  for (std::size_t at = 0;;) {
    std::string_view fields[3];
    for (auto& field : fields) {
      auto end = listing.find('\0', at);
      if (end == std::string_view::npos) return entries;
      field = listing.substr(at, end - at);
      at = end + 1;
    }
    auto feed = fields[2].find('\n');
    auto value = feed == std::string_view::npos ? std::string_view() : fields[2].substr(feed + 1);
    entries.push_back({fields[0], fields[1], fields[2].substr(0, feed), value});
  }
}

bool own(const Entry& entry) { return entry.scope == "local" || entry.scope == "worktree"; }

GitSettings switched_off(const std::vector<Entry>& entries) {
  std::set<std::string_view> names;
  for (const auto& entry : entries) {
    auto last = entry.key.rfind('.');
    // "filter.clean" names no driver; "filter..clean" names the empty one.
    if (own(entry) && entry.key.starts_with(filter_section) && last >= filter_section.size())
      names.insert(entry.key.substr(filter_section.size(), last - filter_section.size()));
  }
  GitSettings off;
  for (auto name : names) {
    const std::string key = std::string(filter_section) + std::string(name);
    off.insert(off.end(), {{key + ".clean", ""}, {key + ".smudge", ""}, {key + ".process", ""}, {key + ".required", "false"}});
  }
  return off;
}

// The stamps of the repository's own files, before git reads them; none where
// git names no repository.
std::optional<std::vector<Stamp>> own_files(const GitRun& paths) {
  if (!paths.ran->status.success()) return std::nullopt;
  std::vector<Stamp> stamps;
  std::string_view rest = paths.ran->out;
  for (auto feed = rest.find('\n'); feed != std::string_view::npos; feed = rest.find('\n')) {
    stamps.push_back(stamp_of(std::string(rest.substr(0, feed))));
    rest.remove_prefix(feed + 1);
  }
  // A folder name holding a line feed would split a path.
  if (!rest.empty() || stamps.size() != 3) return std::nullopt;
  return stamps;
}

std::optional<std::string_view> file_of(const Entry& entry) {
  if (!entry.origin.starts_with(file_origin)) return std::nullopt;
  return entry.origin.substr(file_origin.size());
}

// git names the files of a configuration relative to the folder it works in (the
// work tree's top, or a bare repository's git folder). The first entry of each own
// scope comes from the repository's `config` or `config.worktree`, whose absolute
// paths tell which folder that is.
std::optional<std::string> working_folder(const std::vector<Entry>& entries, const std::vector<Stamp>& own) {
  for (auto [scope, absolute] : {std::pair{"local", &own[0].path}, std::pair{"worktree", &own[1].path}}) {
    auto first = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.scope == scope; });
    if (first == entries.end()) continue;
    auto named = file_of(*first);
    if (!named || named->starts_with('/')) continue;
    std::string_view path = *absolute;
    if (path.size() > named->size() && path.ends_with(*named) && path[path.size() - named->size() - 1] == '/')
      return std::string(path.substr(0, path.size() - named->size() - 1));
  }
  return std::nullopt;
}

bool is_include(std::string_view key) {
  return key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path"));
}

// The file an include names, as git finds it: "~/" in HOME, a relative path beside
// the file that includes it. None for what is not resolved here (another user's
// home, the install prefix).
std::optional<std::string> include_target(const Entry& entry, const std::optional<std::string>& folder) {
  std::string_view value = entry.value;
  std::string target;
  if (value.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    target = home + std::string(value.substr(1));
  } else if (value.starts_with('~') || value.starts_with("%(")) {
    return std::nullopt;
  } else if (value.starts_with('/')) {
    target = value;
  } else {
    auto including = file_of(entry);
    if (!including) return std::nullopt;
    auto slash = including->rfind('/');
    target = std::string(slash == std::string_view::npos ? "" : including->substr(0, slash + 1)) + std::string(value);
  }
  if (target.starts_with('/')) return target;
  if (!folder) return std::nullopt;
  return *folder + "/" + target;
}

// Adds the stamps of the files the own scopes include; false when one cannot be found.
bool add_includes(const std::vector<Entry>& entries, std::vector<Stamp>& stamps) {
  const auto folder = working_folder(entries, stamps);
  for (const auto& entry : entries) {
    if (!own(entry) || !is_include(entry.key)) continue;
    auto target = include_target(entry, folder);
    if (!target) return false;
    stamps.push_back(stamp_of(std::move(*target)));
  }
  return true;
}

}  // namespace

// Without the names no read runs: git has no switch for every filter at once, and a
// configuration git cannot read in time would hold the read itself just the same.
std::expected<GitSettings, GitRun> own_filters_off(const std::string& repo) {
  if (auto known = known_names().find(repo)) return known->off;
  auto paths = bounded_read(repo, paths_read);
  if (cut_short(paths)) return std::unexpected(std::move(paths));
  auto stamps = own_files(paths);
  auto names = bounded_read(repo, names_read);
  // Exit code 1: no key matched.
  if (cut_short(names) || *names.ran->status.code() > 1)
    return std::unexpected(std::move(names));
  const auto entries = entries_of(names.ran->out);
  GitSettings off = switched_off(entries);
  if (stamps && add_includes(entries, *stamps)) known_names().keep(repo, {std::move(*stamps), off});
  return off;
}

}  // namespace lumra::shell
