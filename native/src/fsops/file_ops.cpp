/*
 * Lists, reads, writes, creates, renames, trashes and opens paths given as text. The operations
 * that make system calls themselves first pass their paths through system_path. Checks made by
 * name can be outdated by the time a file is touched, so reading and writing check again on the
 * opened file, and creating and renaming first try calls that refuse an existing name. Names are
 * kept raw for system calls and go through page_path where they become listing entries.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "fsops/binary.hpp"
#include "fsops/fsops.hpp"
#include "fsops/paths.hpp"
#include "platform/files.hpp"
#include "platform/path_parts.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::fsops {
namespace {

using platform::as_operand;
using platform::components;
using platform::Fd;
using platform::file_name;
using platform::Folder;
using platform::join;
using platform::os_error_text;
using platform::parent;

// The error number comes in by value, so errno is read at the call, before the string building
// here can change it.
std::unexpected<std::string> failure(std::string_view path, int error_number) {
  return std::unexpected(std::string(path) + ": " + os_error_text(error_number));
}

// The path for system calls; a text holding NUL would name a different path.
std::expected<std::string, int> system_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  return std::string(path);
}

// With `follow`, a dangling link counts as absent; without it, the link itself counts as present.
// A stat that fails for another reason, such as a folder that may not be searched, also gives
// false.
bool exists(const std::string& path, bool follow) {
  struct stat info {};
  return (follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) == 0;
}

// Some file systems leave d_type as DT_UNKNOWN; only then does the answer cost a stat of the entry
// itself.
bool entry_is_symlink(int folder, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_LNK;
  struct stat info {};
  return ::fstatat(folder, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// The size is that of the entry itself, while is_dir follows links, so a link to a folder has both
// is_symlink and is_dir set. An entry whose stats fail is still listed, with size 0 and is_dir
// false.
Entry make_entry(int folder, const dirent& entry, std::string_view folder_path) {
  Entry made;
  made.name = page_path(entry.d_name);
  made.path = page_path(join(folder_path, entry.d_name));
  struct stat info {};
  if (::fstatat(folder, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
    made.size = static_cast<std::uint64_t>(info.st_size);
  made.is_symlink = entry_is_symlink(folder, entry);
  made.is_dir = ::fstatat(folder, entry.d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
  return made;
}

// Stricter than marks_binary alone: the NUL check covers the first 8192 bytes, but invalid UTF-8
// anywhere also counts as binary. A NUL at byte 9000 of otherwise valid text does not.
bool is_binary(std::string_view bytes) {
  return marks_binary(bytes) || !platform::valid_utf8(bytes);
}

std::string too_large(std::string_view path) { return std::string(path) + " is larger than 24 MB"; }
std::string not_regular(std::string_view path) { return std::string(path) + " is not a regular file"; }

std::expected<void, std::string> written(std::string_view path, const std::expected<void, int>& done) {
  if (!done) return failure(path, done.error());
  return {};
}

// gio reads a relative path holding ":" as a URI ("a:b" names the scheme "a").
std::string trash_operand(std::string_view path) {
  if (!path.starts_with('/') && path.find(':') != std::string_view::npos) return "./" + std::string(path);
  return as_operand(path);
}

// Runs the desktop opener with our own environment and streams; its exit status
// does not matter.
std::expected<void, std::string> run_opener(std::string_view target) {
  auto ran = platform::Command("xdg-open").arg(as_operand(target)).status();
  if (!ran) return std::unexpected(ran.error());
  return {};
}

}  // namespace

std::string lower_case(std::string_view text) {
  // Opened at the first call and shared by later ones. The root locale keeps "I" lowering to "i"
  // even where the user's language is Turkish.
  static UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return ucasemap_open("root", 0, &status);
  }();
  // A first guess that usually avoids a second pass: "ABC" gets 3 * 3 + 4 = 13 bytes.
  std::string lowered(text.size() * 3 + 4, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucasemap_utf8ToLower(map, lowered.data(), static_cast<int32_t>(lowered.size()), text.data(),
                                        static_cast<int32_t>(text.size()), &status);
  // On overflow ICU still returns the full length it needs, so the second pass gets exactly that
  // much room. The status must be reset first, because ICU functions return at once when handed a
  // failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = ucasemap_utf8ToLower(map, lowered.data(), length, text.data(), static_cast<int32_t>(text.size()), &status);
  }
  // U_FAILURE lets warnings through, which matters after the second pass: a result that fills its
  // buffer exactly leaves no room for a terminator and sets a warning. On a real failure the text
  // comes back unchanged.
  if (U_FAILURE(status)) return std::string(text);
  lowered.resize(static_cast<std::size_t>(length));
  return lowered;
}

std::expected<std::vector<Entry>, std::string> list_dir(std::string_view path) {
  auto folder = system_path(path);
  if (!folder) return failure(path, folder.error());
  auto handle = Folder::open(*folder);
  if (!handle) return failure(path, handle.error());
  std::vector<Entry> entries;
  while (const dirent* entry = handle->next()) {
    // Matches the whole name, be it a folder or a file, so ".gitignore" stays in the list.
    if (std::string_view(entry->d_name) == ".git") continue;
    entries.push_back(make_entry(handle->fd(), *entry, path));
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  // Each name is lowered once here and not at every comparison; the index leads back to its entry.
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(lower_case(entries[i].name), i);
  // Folders come first, then names by the bytes of their lowered form: "b.txt", "A.txt" and the
  // folder "src" become "src", "A.txt", "b.txt". Names that differ only in case have equal keys
  // and keep the order they were read in.
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    bool a_dir = entries[a.second].is_dir, b_dir = entries[b.second].is_dir;
    if (a_dir != b_dir) return a_dir;
    return a.first < b.first;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  // Entries may be moved out only after the sort, since the comparison reads is_dir from them.
  for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
  return sorted;
}

std::expected<FileContent, std::string> read_file(std::string_view path) {
  auto file_path = system_path(path);
  if (!file_path) return failure(path, file_path.error());
  // Folders, devices and oversized files are turned away before the open, which can itself have
  // effects on a device.
  struct stat info {};
  if (::stat(file_path->c_str(), &info) != 0) return failure(path, errno);
  if (S_ISDIR(info.st_mode)) return failure(path, EISDIR);
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(path));
  if (static_cast<std::uint64_t>(info.st_size) > read_limit) return std::unexpected(too_large(path));

  // Non-blocking, so that a file swapped for a FIFO after the check cannot hang us.
  Fd file(::open(file_path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return failure(path, errno);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return failure(path, errno);
  // The path may name something else since the first check, so the opened file's own type decides.
  if (!S_ISREG(opened.st_mode)) return std::unexpected(not_regular(path));
  auto bytes = platform::read_bounded(file.get(), read_limit, static_cast<std::size_t>(opened.st_size));
  if (!bytes) return failure(path, bytes.error());
  // The file may have grown since its size was checked, so the bytes actually read are measured
  // too.
  if (bytes->size() > read_limit) return std::unexpected(too_large(path));

  FileContent content;
  content.size = static_cast<std::uint64_t>(info.st_size);
  content.binary = is_binary(*bytes);
  // A binary file keeps its empty content; the page still gets the flag and the size.
  if (!content.binary) content.content = std::move(*bytes);
  return content;
}

std::expected<void, std::string> write_file(std::string_view path, std::string_view content) {
  auto file_path = system_path(path);
  if (!file_path) return failure(path, file_path.error());
  // A lone relative name has an empty parent, and there is no folder to make for it.
  if (auto folder = parent(*file_path); folder && !folder->empty())
    if (auto made = platform::make_folders(std::string(*folder)); !made)
      return failure(page_path(*folder), made.error());
  // Writing goes to the file a link leads to, so replacing that file leaves the link in place.
  const std::string real = platform::through_links(*file_path);
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0) {
    // Only a missing file leads to making a new one; any other failure, such as a denied search,
    // is reported.
    if (errno != ENOENT) return failure(path, errno);
    // A name such as "new/" can only mean a folder, so no file is made for it.
    if (real.ends_with('/')) return failure(path, EISDIR);
    return written(path, platform::replace_file(real, content, {}));
  }
  if (S_ISDIR(info.st_mode)) return failure(path, EISDIR);
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(path));
  auto at = platform::open_folder_of(real);
  if (!at) return failure(path, at.error());
  // Opened for writing first: what we may not write stays as it is, and a FIFO
  // swapped in meanwhile fails instead of blocking.
  auto target = platform::open_writable(at->folder.get(), at->name.c_str());
  // Opening a FIFO for writing without blocking gives ENXIO when nobody reads from it. One that
  // has a reader opens, and the type check below catches it.
  if (!target) return target.error() == ENXIO ? std::unexpected(not_regular(path)) : failure(path, target.error());
  if (!S_ISREG(target->info.st_mode)) return std::unexpected(not_regular(path));
  return written(path, platform::overwrite_file(at->folder.get(), at->name, *target, content, {}));
}

std::expected<void, std::string> create(std::string_view path, bool is_dir) {
  auto target = system_path(path);
  if (!target) return failure(path, target.error());
  const std::string already = std::string(path) + " already exists";
  // This check follows links, so a dangling link gets past it and is left to the exclusive calls
  // below.
  if (exists(*target, true)) return std::unexpected(already);
  // Exclusive: a name that appeared meanwhile, or a dangling link, is never followed or replaced.
  if (is_dir) {
    if (::mkdir(target->c_str(), 0777) == 0) return {};
    // The folders above are made only when the first mkdir reports one missing; then it is tried
    // once more.
    if (errno == ENOENT) {
      if (auto made = platform::make_folders(std::string(parent(*target).value_or(""))); !made)
        return failure(path, made.error());
      if (::mkdir(target->c_str(), 0777) == 0) return {};
    }
  } else {
    if (auto folder = parent(*target); folder && !folder->empty())
      if (auto made = platform::make_folders(std::string(*folder)); !made)
        return failure(page_path(*folder), made.error());
    // O_EXCL makes the open fail on any existing name, links included. The descriptor closes on
    // return and leaves an empty file.
    Fd file(::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file) return {};
  }
  // A dangling link ends up here, as does a name that appeared after the first check, and both get
  // the same text as an ordinary existing file.
  if (errno == EEXIST) return std::unexpected(already);
  return failure(path, errno);
}

// Renaming "readme.md" to "README.md" on a case-folding file system finds the target "existing"
// although it is the source. The folder listing settles it: an entry spelled exactly "README.md"
// is a separate file and gives false; no such entry means the name was only folded.
bool is_case_change(std::string_view from, std::string_view to) {
  auto from_name = file_name(from), to_name = file_name(to);
  auto from_folder = parent(from), to_folder = parent(to);
  if (!from_name || !to_name || !from_folder || !to_folder) return false;
  if (components(*from_folder) != components(*to_folder)) return false;
  if (*from_name == *to_name) return false;
  if (lower_case(page_path(*from_name)) != lower_case(page_path(*to_name))) return false;
  auto handle = Folder::open(std::string(*to_folder));
  // When the folder cannot be listed the answer is false, so rename refuses and replaces nothing.
  if (!handle) return false;
  while (const dirent* entry = handle->next())
    if (std::string_view(entry->d_name) == *to_name) return false;
  return true;
}

std::expected<void, std::string> rename(std::string_view from, std::string_view to) {
  auto source = system_path(from);
  if (!source) return failure(from, source.error());
  auto target = system_path(to);
  if (!target) return failure(from, target.error());
  if (!exists(*target, true)) {
    // Never replaces what appeared meanwhile, a dangling link included.
    if (::renameat2(AT_FDCWD, source->c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return std::unexpected(std::string(to) + " already exists");
    // EINVAL and ENOSYS lead on to the plain rename. Moving a folder into itself also gives
    // EINVAL; the plain rename then fails the same way and reports it.
    if (errno != EINVAL && errno != ENOSYS) return failure(from, errno);
    // A file system without the no-replace rename.
    if (exists(*target, false)) return std::unexpected(std::string(to) + " already exists");
  } else if (!is_case_change(from, to)) {
    return std::unexpected(std::string(to) + " already exists");
  }
  // Reached for a pure case change, or when the no-replace rename is unsupported and the target
  // was found absent.
  if (::rename(source->c_str(), target->c_str()) != 0) return failure(from, errno);
  return {};
}

std::expected<void, std::string> remove_to_trash(std::string_view path) {
  auto target = system_path(path);
  // Links are not followed, so a dangling link can be trashed too. A path holding NUL gets the
  // same answer as a missing one.
  if (!target || !exists(*target, false)) return std::unexpected(std::string(path) + " does not exist");
  auto name = file_name(path);
  const std::string message =
      "Couldn't move " + (name ? page_path(*name) : std::string(path)) + " to the Trash. It is still in place.";
  // With no input to read, gio cannot sit waiting for an answer.
  auto ran = shell::command("gio").args({"trash", trash_operand(path)}).std_in(platform::Stdio::null).output();
  if (!ran) return std::unexpected(message + " gio: " + ran.error());
  if (ran->status.success()) return {};
  // What gio wrote to its error stream is added to the message; if it wrote nothing, the message
  // stands alone.
  std::string detail = shell::trim_white_space(page_path(ran->err));
  return std::unexpected(detail.empty() ? message : message + " " + detail);
}

std::expected<void, std::string> reveal(std::string_view path) {
  // A lone relative name lives in the working folder.
  auto folder = parent(path);
  // "/srv/a.txt" opens "/srv" and "a.txt" opens "."; a path without a parent is opened itself.
  std::string target = !folder ? std::string(path) : folder->empty() ? std::string(".") : page_path(*folder);
  return run_opener(target);
}

std::expected<void, std::string> open_external(std::string_view target) { return run_opener(target); }

}  // namespace lumra::fsops
