#pragma once
// One repository's whole state in one read: branch, upstream, every changed,
// untracked and conflicted path with its line counts, submodules and nested
// repositories.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "git/invoke.hpp"

namespace lumra::git {

struct StatusEntry {
  std::string path;
  std::optional<std::string> orig_path;
  char index = ' ';
  char worktree = ' ';
  bool staged = false;
  bool unstaged = false;
  bool untracked = false;
  bool conflicted = false;
  std::uint32_t staged_add = 0, staged_del = 0;
  std::uint32_t work_add = 0, work_del = 0;
  std::uint32_t add = 0, del = 0;
  bool submodule = false;
  bool sub_commit_changed = false;
  bool sub_dirty = false;
  std::uint32_t sub_changes = 0;
  bool stageable = false;
};

struct Status {
  bool is_repo = false;
  std::string root;
  std::string branch;
  bool detached = false;
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::vector<StatusEntry> entries;
  bool has_commits = false;
};

Json to_json(const Status& status);

struct Lines {
  std::uint32_t added = 0;
  std::uint32_t deleted = 0;
};
using LineMap = std::map<std::string, Lines>;

// Numstat records as `git diff --numstat -z -M` prints them, renames included.
LineMap parse_numstat(std::string_view output);

struct LineCounts {
  LineMap staged;                 // HEAD to index
  LineMap unstaged;               // index to work tree
  std::optional<LineMap> head;    // HEAD to work tree; none when its read failed
  // The three diffs of `top`, read at once on threads of their own.
  static Outcome<LineCounts> read(const std::string& top);
};

// What the porcelain v2 output says, before the work tree is looked at: the
// branch fields (in `head`, without entries) and one entry per record with its
// path and letters; `kind` is the record's first character and `sub` its
// submodule field.
struct Record {
  StatusEntry entry;
  char kind = '1';
  std::string sub;
};
struct Porcelain {
  Status head;
  std::vector<Record> records;
};
Porcelain parse_porcelain(std::string_view output);

// The lines of an untracked file: newlines, plus one for an unended last line;
// 0 for anything but a regular file of at most 4 MiB without NUL in its first
// 8,192 bytes. Links are followed; nothing but a regular file is opened, so
// nothing blocks (a link to a FIFO counts 0).
std::uint32_t count_lines(const std::string& path);

// Never fails for a folder outside a repository (the is_repo false record).
Outcome<Status> status(const std::string& repo);

}  // namespace lumra::git
