/*
 * Turns what git prints about a repository into one Status, and that into JSON. status() finds the
 * top folder, then reads the porcelain output on its own thread while background threads check for
 * a first commit and run the diffs. entries_of parses the records, looks at the work tree and
 * sorts; once the diffs are joined, apply_counts matches their numbers to the entries by path.
 * That match needs equal keys, so parse_porcelain and parse_numstat both pass their pieces through
 * make_valid_utf8.
 */
#include "git/status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <numeric>

#include <nlohmann/json.hpp>

#include "fsops/binary.hpp"
#include "fsops/fsops.hpp"
#include "git/background.hpp"
#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::git {
namespace {

// Checked by count_lines against the size stat gives and again against the bytes really read.
constexpr std::uint64_t count_limit = 4 * 1024 * 1024;

// Splits at NUL. Output that ends in NUL leaves an empty last piece ("a\0b\0" gives "a", "b", ""),
// and empty output gives one empty piece, so callers must skip those. The views point into
// `output`, which has to outlive them.
std::vector<std::string_view> pieces(std::string_view output) {
  std::vector<std::string_view> found;
  for (std::size_t start = 0; start <= output.size();) {
    auto end = std::min(output.find('\0', start), output.size());
    found.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return found;
}

// Takes the whole text or nothing: a stray character or an overflow gives 0, and so does the "-"
// that numstat prints for binary files.
std::uint32_t number(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The first `count - 1` space-separated fields and the rest; none when fewer.
std::optional<std::vector<std::string_view>> fields(std::string_view piece, std::size_t count) {
  std::vector<std::string_view> found;
  while (found.size() + 1 < count) {
    auto space = piece.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    found.push_back(piece.substr(0, space));
    piece.remove_prefix(space + 1);
  }
  // The rest is not split further, so a path with spaces such as "my file.txt" stays in one piece.
  found.push_back(piece);
  return found;
}

// Porcelain v2 writes '.' for an unchanged side; it becomes the blank that StatusEntry uses, as
// does a letter that is not there.
char letter(std::string_view xy, std::size_t at) {
  return at < xy.size() && xy[at] != '.' ? xy[at] : ' ';
}

void read_header(std::string_view header, Status& read) {
  auto after = [&](std::string_view lead) -> std::optional<std::string_view> {
    if (!header.starts_with(lead)) return std::nullopt;
    return header.substr(lead.size());
  };
  if (auto head = after("# branch.head ")) {
    // With no branch checked out git prints "(detached)" for the name; the branch then reads
    // "HEAD".
    read.detached = *head == "(detached)";
    read.branch = read.detached ? "HEAD" : std::string(*head);
  } else if (auto upstream = after("# branch.upstream ")) {
    read.upstream = std::string(*upstream);
  } else if (auto ab = after("# branch.ab ")) {
    // The sign tells the two numbers apart, not their place: "+2 -1" gives ahead 2 and behind 1.
    for (std::size_t start = 0; start < ab->size();) {
      auto end = std::min(ab->find(' ', start), ab->size());
      auto token = ab->substr(start, end - start);
      if (token.starts_with('+')) read.ahead = number(token.substr(1));
      if (token.starts_with('-')) read.behind = number(token.substr(1));
      start = end + 1;
    }
  }
}

// Where each record kind keeps its path, counting fields from 0.
std::size_t path_field(char kind) { return kind == '1' ? 8 : kind == '2' ? 9 : 10; }

// Reads one record, without the work tree. "1 .M N... " followed by modes, hashes and "a b.c"
// gives index ' ', worktree 'M' and path "a b.c", so unstaged but not staged. Kinds other than
// those below give nothing, and parse_porcelain passes over them.
std::optional<Record> read_record(const std::string& piece) {
  Record record;
  // Needs a piece that is not empty; parse_porcelain skips the empty ones.
  record.kind = piece[0];
  std::string xy;
  if (record.kind == '?') {
    if (piece.size() < 2) return std::nullopt;
    xy = "??";
    record.sub = "N...";
    record.entry.path = piece.substr(2);
  } else if (record.kind == '1' || record.kind == '2' || record.kind == 'u') {
    // path_field counts from 0, so one more is the number of fields: 9 for kind '1', whose path is
    // field 8.
    auto parts = fields(piece, path_field(record.kind) + 1);
    if (!parts) return std::nullopt;
    xy = std::string((*parts)[1]);
    record.sub = std::string((*parts)[2]);
    record.entry.path = std::string(parts->back());
  } else {
    return std::nullopt;
  }
  auto& entry = record.entry;
  entry.index = letter(xy, 0);
  entry.worktree = letter(xy, 1);
  entry.untracked = record.kind == '?';
  entry.conflicted = record.kind == 'u';
  entry.staged = !entry.untracked && !entry.conflicted && entry.index != ' ';
  entry.unstaged = entry.untracked || entry.conflicted || entry.worktree != ' ';
  return record;
}

// Links are followed and a file counts as well as a folder, which matters for ".git": in a linked
// work tree it is a file. Any failure of stat reads as absent.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Paths changed inside a submodule, as its own short status lists them.
std::uint32_t changes_inside(const std::string& folder) {
  auto listed = read_bytes(folder, {"status", "--porcelain=v1", "-z", "--untracked-files=normal"});
  // Only the number is lost: finish has set sub_dirty before it calls this.
  if (!listed) return 0;
  auto all = pieces(*listed);
  // The shortest record is two letters, a space and a path of one character; the empty piece after
  // the last NUL falls below that.
  return static_cast<std::uint32_t>(std::count_if(all.begin(), all.end(), [](auto piece) { return piece.size() >= 4; }));
}

// The submodule and nested-repository fields, which need the work tree.
StatusEntry finish(Record record, const std::string& top) {
  auto& entry = record.entry;
  // The submodule field is 'S' and then 'C' for a changed commit, 'M' for changed and 'U' for
  // untracked files inside, with '.' where one does not apply. Ordinary paths have "N...".
  if (record.sub.starts_with('S')) {
    entry.submodule = true;
    entry.sub_commit_changed = record.sub.size() > 1 && record.sub[1] == 'C';
    bool dirty = (record.sub.size() > 2 && record.sub[2] == 'M') || (record.sub.size() > 3 && record.sub[3] == 'U');
    // The outer repository records only the submodule's commit, so edits inside it give nothing to
    // stage. "S.M." with letters ".M" is dirty but not stageable; "SC.." is stageable.
    entry.stageable = entry.sub_commit_changed || entry.index != ' ' || entry.worktree == 'D' || entry.worktree == 'A';
    if (dirty) {
      entry.sub_dirty = true;
      entry.sub_changes = changes_inside(top + "/" + entry.path);
    }
    // `entry` is a reference into the parameter, so a plain return would copy it.
    return std::move(entry);
  }
  bool nested = false;
  // An untracked path with a slash at its end is a folder git lists as a whole, as it does a
  // nested repository. The slash goes before the path is used for sorting and display.
  if (entry.untracked && entry.path.ends_with('/')) {
    while (entry.path.ends_with('/')) entry.path.pop_back();
    nested = exists(top + "/" + entry.path + "/.git");
  }
  entry.submodule = entry.sub_dirty = nested;
  entry.stageable = !nested;
  return std::move(entry);
}

// Sorts positions instead of entries, so each key is lowered once and each entry moved once: "b",
// "A" give the order 1, 0. Being stable, it leaves names that differ only in case as git listed
// them.
void sort_by_path(std::vector<StatusEntry>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) keys.push_back(fsops::lower_case(entry.path));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<StatusEntry> sorted;
  sorted.reserve(entries.size());
  for (auto at : order) sorted.push_back(std::move(entries[at]));
  entries = std::move(sorted);
}

// None means the diff does not list the path, which apply_counts must tell apart from a listed 0
// and 0.
std::optional<Lines> lines_of(const LineMap& map, const std::string& path) {
  auto found = map.find(path);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

void apply_counts(StatusEntry& entry, const LineCounts& counts) {
  // The diffs do not cover untracked files; entries_of has already filled in their counts.
  if (entry.untracked) return;
  Lines staged = lines_of(counts.staged, entry.path).value_or(Lines{});
  Lines work = lines_of(counts.unstaged, entry.path).value_or(Lines{});
  entry.staged_add = staged.added;
  entry.staged_del = staged.deleted;
  entry.work_add = work.added;
  entry.work_del = work.deleted;
  std::optional<Lines> head = counts.head ? lines_of(*counts.head, entry.path) : std::nullopt;
  // The diff against HEAD is preferred because a line staged and then deleted again counts in both
  // partial diffs. Their sum stands in when that diff failed or lacks the path: 3 added staged and
  // 2 in the work tree give 5.
  Lines total = head.value_or(Lines{staged.added + work.added, staged.deleted + work.deleted});
  entry.add = total.added;
  entry.del = total.deleted;
}

// is_repo keeps its default of false, and the root is the folder as the caller gave it.
Status not_a_repository(const std::string& repo) {
  Status status;
  status.root = repo;
  return status;
}

// Everything the porcelain status gives, with the work tree looked at (nested
// repositories, submodules, untracked line counts), sorted; the diffs' counts come later.
Status entries_of(std::string_view porcelain, const std::string& top) {
  Porcelain read = parse_porcelain(porcelain);
  Status status = std::move(read.head);
  status.is_repo = true;
  status.root = fsops::resolve(top)->path;
  status.entries.reserve(read.records.size());
  for (auto& record : read.records) status.entries.push_back(finish(std::move(record), top));
  sort_by_path(status.entries);
  // Runs after finish, which has cut the slash from folder paths. A nested repository is a folder,
  // so it counts 0.
  for (auto& entry : status.entries)
    if (entry.untracked) entry.work_add = entry.add = count_lines(top + "/" + entry.path);
  return status;
}

// Field by field into a reserved object: the initializer-list form copies every
// value on the way and costs ten times as much over thousands of entries.
Json to_json(const StatusEntry& entry) {
  Json json(Json::value_t::object);
  auto& fields = json.get_ref<Json::object_t&>();
  // One slot for each put below. Raise it with a new field; a number too low costs time, not data.
  fields.reserve(19);
  auto put = [&fields](const char* name, Json value) { fields.emplace(name, std::move(value)); };
  put("path", entry.path);
  // A missing value is written as null, so the key is present in every entry.
  put("orig_path", entry.orig_path ? Json(*entry.orig_path) : Json(nullptr));
  put("index", std::string(1, entry.index));
  put("worktree", std::string(1, entry.worktree));
  put("staged", entry.staged);
  put("unstaged", entry.unstaged);
  put("untracked", entry.untracked);
  put("conflicted", entry.conflicted);
  put("staged_add", entry.staged_add);
  put("staged_del", entry.staged_del);
  put("work_add", entry.work_add);
  put("work_del", entry.work_del);
  put("add", entry.add);
  put("del", entry.del);
  put("submodule", entry.submodule);
  put("sub_commit_changed", entry.sub_commit_changed);
  put("sub_dirty", entry.sub_dirty);
  put("sub_changes", entry.sub_changes);
  put("stageable", entry.stageable);
  return json;
}

}  // namespace

Json to_json(const Status& status) {
  Json entries = Json::array();
  entries.get_ref<Json::array_t&>().reserve(status.entries.size());
  for (const auto& entry : status.entries) entries.push_back(to_json(entry));
  return Json{{"is_repo", status.is_repo},
              {"root", status.root},
              {"branch", status.branch},
              {"detached", status.detached},
              {"upstream", status.upstream ? Json(*status.upstream) : Json(nullptr)},
              {"ahead", status.ahead},
              {"behind", status.behind},
              {"entries", std::move(entries)},
              {"has_commits", status.has_commits}};
}

// "3\t1\tsrc/a.c" gives 3 added and 1 deleted under "src/a.c". Pieces without two tabs, such as
// the empty last one, are skipped.
LineMap parse_numstat(std::string_view output) {
  LineMap map;
  auto all = pieces(output);
  for (std::size_t at = 0; at < all.size(); ++at) {
    std::string piece = platform::make_valid_utf8(all[at]);
    auto first = piece.find('\t');
    auto second = first == std::string::npos ? first : piece.find('\t', first + 1);
    if (second == std::string::npos) continue;
    Lines lines{number(std::string_view(piece).substr(0, first)),
                number(std::string_view(piece).substr(first + 1, second - first - 1))};
    std::string path = piece.substr(second + 1);
    if (path.empty()) {
      // A rename or copy: the source, then the destination, as pieces of their own.
      at += 2;
      // Keyed by the destination, as that is the path the status entry has: "5\t2\t", "old.c",
      // "new.c" stores 5 and 2 under "new.c".
      if (at < all.size()) path = platform::make_valid_utf8(all[at]);
    }
    map[path] = lines;
  }
  return map;
}

Porcelain parse_porcelain(std::string_view output) {
  Porcelain read;
  auto all = pieces(output);
  for (std::size_t at = 0; at < all.size(); ++at) {
    if (all[at].empty()) continue;
    std::string piece = platform::make_valid_utf8(all[at]);
    if (piece.starts_with("# ")) {
      read_header(piece, read.head);
      continue;
    }
    auto record = read_record(piece);
    if (!record) continue;
    // The source of a rename is the piece after its record, the reverse of numstat's order. It
    // must be consumed here, or the loop would read a file name as a record.
    if (record->kind == '2' && at + 1 < all.size()) record->entry.orig_path = platform::make_valid_utf8(all[++at]);
    read.records.push_back(std::move(*record));
  }
  return read;
}

std::uint32_t count_lines(const std::string& path) {
  struct stat info {};
  // Links followed; only a regular file is ever opened (a FIFO would block the read).
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || std::uint64_t(info.st_size) > count_limit) return 0;
  // The path may have become something else since the stat: O_NONBLOCK keeps the open of a FIFO
  // from waiting for a writer, and the fstat below checks what was really opened.
  platform::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  // Counted as it is read, through one small buffer: the file may still grow.
  char chunk[64 * 1024];
  std::uint64_t total = 0;
  std::uint32_t lines = 0;
  // Starts as a newline so that an empty file counts 0.
  char last = '\n';
  for (;;) {
    ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 0;
    if (got == 0) break;
    std::string_view bytes(chunk, static_cast<std::size_t>(got));
    // `total` is raised only afterwards, so here it is still the offset of this chunk in the file.
    if (fsops::marks_binary(bytes, total)) return 0;
    total += bytes.size();
    if (total > count_limit) return 0;
    lines += static_cast<std::uint32_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    last = bytes.back();
  }
  // "a\nb" has one newline and ends in 'b', which makes 2.
  return last == '\n' ? lines : lines + 1;
}

namespace {

// A work-tree diff that meets files whose stat data alone changed rewrites the index
// under its lock, optional locks or not, and so collides with the user's own git
// commands; with the refresh off its numstat is the same and nothing is written.
// Only here: in the environment of every child it would reach hooks, where
// `git diff --quiet` would then count such files as changed.
Outcome<std::string> read_diff(const std::string& top, const ArgList& args) {
  return read_bytes(top, args, {{"diff.autoRefreshIndex", "false"}});
}

}  // namespace

Outcome<LineCounts> LineCounts::read(const std::string& top) {
  // A failed diff gives an empty map, so its counts show 0 and the status as a whole still
  // succeeds. The HEAD diff below stays none instead, which sends apply_counts to the sum.
  auto map_of = [&top](ArgList args) {
    auto output = read_diff(top, args);
    return output ? parse_numstat(*output) : LineMap{};
  };
  try {
    Background<LineMap> staged([&] { return map_of({"diff", "--cached", "--numstat", "-z", "-M"}); }, {});
    Background<LineMap> unstaged([&] { return map_of({"diff", "--numstat", "-z", "-M"}); }, {});
    LineCounts counts;
    if (auto head = read_diff(top, {"diff", "HEAD", "--numstat", "-z", "-M"})) counts.head = parse_numstat(*head);
    counts.staged = staged.join();
    counts.unstaged = unstaged.join();
    return counts;
  } catch (const std::system_error& error) {
    return std::unexpected(thread_failure(error));
  }
}

Outcome<Status> status(const std::string& repo) {
  auto shown = read_text(repo, {"rev-parse", "--show-toplevel"});
  if (!shown) {
    // A repository whose configuration cannot be read in time is still a repository.
    if (took_too_long(shown.error())) return std::unexpected(shown.error());
    return not_a_repository(repo);
  }
  // git ends the path with a newline. All later reads run from this top, whichever subfolder
  // `repo` names, and entry paths are joined to it.
  const std::string top = shell::trim_white_space(*shown);
  Status status;
  // Kept apart because the assignment from entries_of replaces the whole status; it is put in
  // after that.
  bool has_commits = false;
  Outcome<LineCounts> counts;
  try {
    // HEAD names no commit in a repository just created, so this read fails there.
    Background<bool> commit([&] { return read_text(top, {"rev-parse", "--verify", "HEAD"}).has_value(); }, false);
    Background<Outcome<LineCounts>> lines([&] { return LineCounts::read(top); }, LineCounts{});
    auto porcelain = read_bytes(top, {"status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"});
    if (!porcelain) return std::unexpected(porcelain.error());
    // The status is the quickest read: the work tree is looked at while the diffs still run.
    status = entries_of(*porcelain, top);
    has_commits = commit.join();
    counts = lines.join();
  } catch (const std::system_error& error) {
    return std::unexpected(thread_failure(error));
  }
  // A diff that failed does not end up here, only a std::system_error caught in LineCounts::read.
  if (!counts) return std::unexpected(counts.error());
  status.has_commits = has_commits;
  for (auto& entry : status.entries) apply_counts(entry, *counts);
  return status;
}

}  // namespace lumra::git
