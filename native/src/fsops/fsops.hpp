#pragma once
// Paths and file operations. Paths arrive as text; an error is one text for the
// page, most often "{path}: {system error text}".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::fsops {

// The canonical form of a path, as the page keeps it.
struct Resolved {
  std::string path;
  std::string name;
  bool is_dir = false;

  // Callers written when `resolve` returned a std::expected still compile.
  const Resolved* operator->() const { return this; }
  const Resolved& operator*() const { return *this; }
};

// One folder entry of a listing.
struct Entry {
  std::string name;
  std::string path;
  bool is_dir = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
};

struct FileContent {
  std::string content;
  bool binary = false;
  std::uint64_t size = 0;
};

// The largest file the editor opens: 24 MiB.
inline constexpr std::uint64_t read_limit = 25'165'824;

// Never fails: folders canonical, files with their folder canonical and their own
// name kept, anything else tidied up.
Resolved resolve(std::string_view path);
// The canonical path as page text, or nothing when it cannot be canonicalised.
std::optional<std::string> canonical(std::string_view path);

std::expected<std::vector<Entry>, std::string> list_dir(std::string_view path);
std::expected<FileContent, std::string> read_file(std::string_view path);
// Writes only regular files (or makes a new one), never blocking on anything else.
// A file of ours with one name is replaced atomically, through a temporary file
// named only just before the rename; a file with several names, one we may write
// but do not own, one whose group a new file cannot take, or one in a folder we
// may not write is written in place, so it keeps its inode, owner and group
// (platform::overwrite_file).
std::expected<void, std::string> write_file(std::string_view path, std::string_view content);
std::expected<void, std::string> create(std::string_view path, bool is_dir);
std::expected<void, std::string> rename(std::string_view from, std::string_view to);
// The full Unicode lower-case mapping, the same in every locale.
std::string lower_case(std::string_view text);
// `to` exists only because the file system folds the letter case of `from`'s name.
bool is_case_change(std::string_view from, std::string_view to);
// Moves the path to the desktop trash with `gio trash`.
std::expected<void, std::string> remove_to_trash(std::string_view path);
// Shows the path's folder in the file manager.
std::expected<void, std::string> reveal(std::string_view path);
// Opens a web link or absolute path with the desktop's default application.
std::expected<void, std::string> open_external(std::string_view target);

}  // namespace lumra::fsops
