#include "shell/git_filters.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace lumra::shell {
namespace {

// The files whose versions the names and the submodules depend on, by absolute path,
// in this order; then the git folder and, where there is a work tree, the way up to
// its top (relative, or absolute where the work tree lies elsewhere).
constexpr std::size_t own_file_count = 4;
const std::vector<std::string> paths_read = {"rev-parse",  "--path-format=absolute", "--git-path", "config",
                                             "--git-path", "config.worktree",        "--git-path", "HEAD",
                                             "--git-path", "index",                  "--absolute-git-dir",
                                             "--show-cdup"};
const std::vector<std::string> names_read = {"config",       "-z", "--show-scope", "--show-origin",
                                             "--get-regexp", R"(^(filter|include|includeif)\.)"};
// The index's entries; a submodule's is a gitlink.
const std::vector<std::string> entries_read = {"ls-files", "-z", "--stage"};

constexpr std::string_view filter_section = "filter.";
constexpr std::string_view file_origin = "file:";
constexpr std::string_view gitlink_mode = "160000 ";
// A few repositories at a time are usual (a project, its submodules); many mean a
// page that names folders at will.
constexpr std::size_t known_limit = 1024;
// Checked-out submodules, nested ones among them, that one read may enter: each
// costs three git children when it is first read.
constexpr std::size_t submodule_limit = 256;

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

// Where the names are read: a folder as the program names it (git looks above it
// for the repository), or a checked-out submodule as git's own status enters it,
// with its `.git` named outright so that git never takes the repository around it.
struct Place {
  std::string folder;
  bool submodule = false;
  auto operator<=>(const Place&) const = default;
};

// One repository's own part.
struct Known {
  std::vector<Stamp> stamps;
  std::set<std::string> names;
  // Its checked-out submodules' folders, links and ".." resolved.
  std::vector<std::string> submodules;
};

class KnownNames {
 public:
  std::shared_ptr<const Known> find(const Place& place) {
    std::shared_ptr<const Known> known;
    {
      std::lock_guard lock(mutex_);
      auto found = known_.find(place);
      if (found == known_.end()) return nullptr;
      known = found->second;
    }
    bool same = std::all_of(known->stamps.begin(), known->stamps.end(),
                            [](const Stamp& stamp) { return stamp_of(stamp.path) == stamp; });
    return same ? known : nullptr;
  }

  void keep(const Place& place, std::shared_ptr<const Known> known) {
    std::lock_guard lock(mutex_);
    if (known_.size() >= known_limit) known_.clear();
    known_[place] = std::move(known);
  }

 private:
  std::mutex mutex_;
  std::map<Place, std::shared_ptr<const Known>> known_;
};

// Never destroyed: a read on a thread of its own may still ask after main returns.
KnownNames& known_names() {
  static auto* names = new KnownNames;
  return *names;
}

GitRun bounded_read(const std::string& folder, const std::vector<std::string>& args, const std::string& git_dir = {}) {
  auto child = git_cmd(folder);
  if (!git_dir.empty()) child.env("GIT_DIR", git_dir);
  child.read_limit(git_read_limit()).args(args);
  return {args, child.output()};
}

// A read the names could not be told from, though git ran.
GitRun untold(const std::vector<std::string>& args, std::string why) { return {args, std::unexpected(std::move(why))}; }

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

std::set<std::string> own_names(const std::vector<Entry>& entries) {
  std::set<std::string> names;
  for (const auto& entry : entries) {
    auto last = entry.key.rfind('.');
    // "filter.clean" names no driver; "filter..clean" names the empty one.
    if (own(entry) && entry.key.starts_with(filter_section) && last >= filter_section.size())
      names.emplace(entry.key.substr(filter_section.size(), last - filter_section.size()));
  }
  return names;
}

GitSettings switched_off(const std::set<std::string>& names) {
  GitSettings off;
  for (const auto& name : names) {
    const std::string key = std::string(filter_section) + name;
    off.insert(off.end(), {{key + ".clean", ""}, {key + ".smudge", ""}, {key + ".process", ""}, {key + ".required", "false"}});
  }
  return off;
}

// What rev-parse tells of a repository: the stamps of its own files (taken before
// git reads them), its git folder and its work tree's top, if it has one.
struct Layout {
  std::vector<Stamp> stamps;
  std::string git_dir;
  std::optional<std::string> top;
};

// None when the lines cannot be told apart: a folder name holding a line feed
// would split a path.
std::optional<Layout> layout_of(const GitRun& paths, const std::string& folder) {
  std::vector<std::string> lines;
  std::string_view rest = paths.ran->out;
  for (auto feed = rest.find('\n'); feed != std::string_view::npos; feed = rest.find('\n')) {
    lines.emplace_back(rest.substr(0, feed));
    rest.remove_prefix(feed + 1);
  }
  // Without a work tree the way up is not printed at all.
  if (!rest.empty() || lines.size() < own_file_count + 1 || lines.size() > own_file_count + 2) return std::nullopt;
  Layout layout;
  for (std::size_t at = 0; at < own_file_count; ++at) layout.stamps.push_back(stamp_of(std::move(lines[at])));
  layout.git_dir = std::move(lines[own_file_count]);
  if (lines.size() == own_file_count + 2) {
    const std::string& up = lines.back();
    layout.top = up.starts_with('/') ? up : folder + "/" + up;
  }
  return layout;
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

// The folders git's status enters as checked-out submodules: those of the index's
// gitlinks that hold a `.git`, each path joined to the top as git joins it, ".." and
// all. The stamp of every gitlink's `.git` tells when one is checked out or replaced.
std::expected<std::vector<std::string>, GitRun> submodules_of(const Layout& layout, std::vector<Stamp>& stamps) {
  auto listed = bounded_read(*layout.top, entries_read, layout.git_dir);
  if (cut_short(listed) || !listed.ran->status.success()) return std::unexpected(std::move(listed));
  std::vector<std::string> folders;
  std::string_view rest = listed.ran->out;
  for (auto end = rest.find('\0'); end != std::string_view::npos; end = rest.find('\0')) {
    auto entry = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    auto tab = entry.find('\t');
    if (!entry.starts_with(gitlink_mode) || tab == std::string_view::npos) continue;
    std::string folder = *layout.top + "/" + std::string(entry.substr(tab + 1));
    stamps.push_back(stamp_of(folder + "/.git"));
    std::error_code error;
    auto real = std::filesystem::canonical(folder, error);
    if (stamps.back().present && !error) folders.push_back(real.native());
  }
  return folders;
}

// One repository's part, kept or read; none for a submodule that git takes for no
// repository (its status fails there, and so runs nothing).
std::expected<std::shared_ptr<const Known>, GitRun> known_of(const Place& place) {
  if (auto known = known_names().find(place)) return known;
  const std::string git_dir = place.submodule ? ".git" : "";
  auto paths = bounded_read(place.folder, paths_read, git_dir);
  if (cut_short(paths)) return std::unexpected(std::move(paths));
  const bool repository = paths.ran->status.success();
  if (place.submodule && !repository) return nullptr;
  auto layout = repository ? layout_of(paths, place.folder) : std::nullopt;
  if (repository && !layout) return std::unexpected(untold(paths_read, "a folder name of the repository holds a line feed"));
  auto names = bounded_read(place.folder, names_read, git_dir);
  // Exit code 1: no key matched.
  if (cut_short(names) || *names.ran->status.code() > 1) return std::unexpected(std::move(names));
  const auto entries = entries_of(names.ran->out);
  auto known = std::make_shared<Known>();
  known->names = own_names(entries);
  // Outside a repository nothing is the folder's own, and nothing is kept.
  if (!layout) return known;
  known->stamps = std::move(layout->stamps);
  const bool found_all = add_includes(entries, known->stamps);
  if (layout->top) {
    auto submodules = submodules_of(*layout, known->stamps);
    if (!submodules) return std::unexpected(std::move(submodules.error()));
    known->submodules = std::move(*submodules);
  }
  if (found_all) known_names().keep(place, known);
  return known;
}

}  // namespace

// Without the names no read runs: git has no switch for every filter at once, and a
// configuration git cannot read in time would hold the read itself just the same.
// The names of every checked-out submodule, nested ones among them, are switched off
// too: git's status and diffs run a submodule's status inside it, and the settings
// reach those gits through the environment.
std::expected<GitSettings, GitRun> own_filters_off(const std::string& repo) {
  std::set<std::string> names, entered;
  std::vector<Place> left = {{repo}};
  while (!left.empty()) {
    const Place place = std::move(left.back());
    left.pop_back();
    auto known = known_of(place);
    if (!known) return std::unexpected(std::move(known.error()));
    if (!*known) continue;
    names.insert((*known)->names.begin(), (*known)->names.end());
    for (const auto& folder : (*known)->submodules) {
      if (!entered.insert(folder).second) continue;
      if (entered.size() > submodule_limit)
        return std::unexpected(untold(entries_read, "more than " + std::to_string(submodule_limit) +
                                                        " checked-out submodules, whose filters cannot all be switched off"));
      left.push_back({folder, true});
    }
  }
  return switched_off(names);
}

}  // namespace lumra::shell
