#include "fsops/text_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fsops/paths.hpp"
#include "platform/utf8.hpp"

namespace lumra::fsops::text_files {
namespace {

using platform::Fd;

// Dependency, build and tool folders that are never entered (files so named are read).
constexpr std::string_view skipped_folders[] = {".git",  "venv",   "dist",      ".venv",       ".next",
                                                "build", "target", ".DS_Store", "__pycache__", "node_modules"};

bool is_skipped(std::string_view name) {
  return std::find(std::begin(skipped_folders), std::end(skipped_folders), name) != std::end(skipped_folders);
}

struct Item {
  std::string name;
  bool folder;
};

// The entry's own type, links not followed: a regular file or a folder, else nothing.
std::optional<bool> folder_or_file(int folder, const dirent& entry) {
  unsigned char type = entry.d_type;
  if (type == DT_UNKNOWN) {
    struct stat info {};
    if (::fstatat(folder, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
  }
  if (type == DT_DIR) return true;
  if (type == DT_REG) return false;
  return std::nullopt;
}

// The folder's files and enterable folders, sorted by name bytes.
std::vector<Item> items_of(int folder) {
  std::vector<Item> items;
  // The listing takes its own descriptor: `folder` stays open for the readers.
  DIR* dir = ::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!dir) return items;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto is_folder = folder_or_file(folder, *entry);
    if (!is_folder || (*is_folder && is_skipped(name))) continue;
    items.push_back({std::string(name), *is_folder});
  }
  ::closedir(dir);
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  return items;
}

// One open folder of the walk: iterative, so no depth of nesting can exhaust the stack.
struct Frame {
  std::shared_ptr<const Fd> folder;
  std::vector<Item> items;
  std::size_t next = 0;
  std::string prefix;  // relative bytes, "/"-terminated
};

Frame frame(Fd folder, std::string prefix) {
  auto shared = std::make_shared<const Fd>(std::move(folder));
  auto items = items_of(shared->get());
  return {std::move(shared), std::move(items), 0, std::move(prefix)};
}

}  // namespace

bool Stamp::operator==(const Stamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

Stamp stamp_of(const struct stat& info) { return {info.st_dev, info.st_ino, info.st_size, info.st_mtim}; }

Scope::Scope(const std::vector<std::string>& only) : everything_(false), only_(only.begin(), only.end()) {}

bool Scope::holds_file(std::string_view path) const { return everything_ || only_.contains(path); }

bool Scope::holds_folder(std::string_view path) const {
  if (everything_) return true;
  std::string inside = std::string(path) + "/";
  auto first = only_.lower_bound(inside);
  return first != only_.end() && first->starts_with(inside);
}

bool list(const std::string& dir, const Scope& scope, const std::function<bool(Entry)>& found) {
  // A NUL would cut the text short and walk another folder.
  if (dir.find('\0') != std::string::npos) return true;
  Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return true;
  std::vector<Frame> stack;
  stack.push_back(frame(std::move(root), ""));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.items.size()) {
      stack.pop_back();
      continue;
    }
    Item& item = top.items[top.next++];
    std::string relative = top.prefix + item.name;
    std::string path = page_path(relative);
    if (!item.folder) {
      if (scope.holds_file(path) && !found(Entry{top.folder, std::move(item.name), std::move(path)})) return false;
      continue;
    }
    if (!scope.holds_folder(path)) continue;
    // A folder swapped for a link since the listing is not followed either.
    Fd child(::openat(top.folder->get(), item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child) stack.push_back(frame(std::move(child), relative + "/"));
  }
  return true;
}

std::optional<Stamp> read(const Entry& entry, std::string& bytes) {
  Fd file(::openat(entry.folder->get(), entry.name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > size_limit)
    return std::nullopt;
  // One byte more than the size said, to see the end (or a file that grew past the limit).
  bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got > size_limit) return std::nullopt;
      bytes.resize(std::min<std::size_t>(got * 2, size_limit + 1));
    }
    ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (std::memchr(bytes.data(), 0, std::min(got, binary_probe))) return std::nullopt;
  return stamp_of(info);
}

bool is_utf8(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080u) break;
      p += 8;
    }
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    // A well-formed sequence never holds an ASCII byte: each run of others stands alone.
    const char* run = p;
    while (p < end && static_cast<unsigned char>(*p) >= 0x80) ++p;
    if (run != p && !platform::valid_utf8({run, static_cast<std::size_t>(p - run)})) return false;
  }
  return true;
}

}  // namespace lumra::fsops::text_files
