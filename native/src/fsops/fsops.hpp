#pragma once
// Paths and file operations. Paths arrive as text; an error is one text for the
// page, most often "{path}: {system error text}".
#include <cstdint>
#include <expected>
#include <filesystem>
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

// Never fails (the error side is never set): folders canonical, files with their
// folder canonical and their own name kept, anything else tidied up.
std::expected<Resolved, std::string> resolve(std::string_view path);
// The canonical path as page text, or nothing when it cannot be canonicalised.
std::optional<std::string> canonical(std::string_view path);

std::expected<std::vector<Entry>, std::string> list_dir(std::string_view path);
std::expected<FileContent, std::string> read_file(std::string_view path);
std::expected<void, std::string> write_file(std::string_view path, std::string_view content);
std::expected<void, std::string> create(std::string_view path, bool is_dir);
std::expected<void, std::string> rename(std::string_view from, std::string_view to);
// `to` exists only because the file system folds the letter case of `from`'s name.
bool is_case_change(std::string_view from, std::string_view to);
// Moves the path to the desktop trash with `gio trash`.
std::expected<void, std::string> remove_to_trash(std::string_view path);
// Shows the path's folder in the file manager.
std::expected<void, std::string> reveal(std::string_view path);
// Opens a web link or absolute path with the desktop's default application.
std::expected<void, std::string> open_external(std::string_view target);

// Replaces `target` without ever leaving it truncated or half written: the bytes go
// to a temporary file in the same folder, are flushed to disk and renamed over the
// target. A link is written through to the file it points at. The new file gets
// the old one's permissions (a new file: 0666 less the umask), or 0600 from the
// start with `owner_only`. Where the folder is not writable, the file is rewritten
// in place. `temp_name` fixes the temporary file's name (beside the target);
// otherwise a fresh unique name is taken. The error is the system error text alone.
std::expected<void, std::string> write_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                  bool owner_only, std::string_view temp_name = {});

// Creates a folder and its missing ancestors (0777 less the umask); the system error
// text on failure.
std::expected<void, std::string> make_folders(const std::filesystem::path& folder);

}  // namespace lumra::fsops
