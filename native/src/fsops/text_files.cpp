#include "fsops/text_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "fsops/binary.hpp"
#include "fsops/paths.hpp"
#include "fsops/skipped_folders.hpp"
#include "platform/files.hpp"
#include "platform/tree_walk.hpp"
#include "platform/utf8.hpp"

namespace lumra::fsops::text_files {
namespace {

using platform::Fd;

struct Item {
  std::string name;
  bool folder;
};

// The entry's own type, links not followed: a regular file or a folder, else nothing.
std::optional<bool> folder_or_file(int folder, const char* name, unsigned char type) {
  if (type == DT_UNKNOWN) {
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
  }
  if (type == DT_DIR) return true;
  if (type == DT_REG) return false;
  return std::nullopt;
}

// The folder's files and enterable folders, sorted by name bytes. Read straight
// from the system's listing: `folder` stays open as it is, for the readers.
std::vector<Item> items_of(int folder) {
  std::vector<Item> items;
  alignas(dirent64) char buffer[32 * 1024];
  for (;;) {
    ssize_t filled = ::getdents64(folder, buffer, sizeof buffer);
    if (filled <= 0) break;  // an error keeps what was read
    for (ssize_t at = 0; at < filled;) {
      dirent64 entry_head;
      std::memcpy(&entry_head, buffer + at, offsetof(dirent64, d_name));
      const char* name = buffer + at + offsetof(dirent64, d_name);
      at += entry_head.d_reclen;
      std::string_view name_view = name;
      if (name_view == "." || name_view == "..") continue;
      auto is_folder = folder_or_file(folder, name, entry_head.d_type);
      if (!is_folder || (*is_folder ? is_not_walked(name_view) : platform::is_temporary_name(name_view))) continue;
      items.push_back({std::string(name_view), *is_folder});
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  return items;
}

// Bytes a first read asks for: most text files whole, of a binary one little more
// than the start that shows it.
constexpr std::size_t first_read = 16'384;

// Reads on at `got` until `bytes` holds `room` bytes or the file ends; false on an
// error. A read that comes up short once `size` bytes (the size the system said)
// are in is the end: no further read to find it. Only `room` is read into: when
// the string grows, GCC 12's library hands the lambda its whole new capacity, and
// a read that filled more than `room` looked like the end of a longer file.
bool read_up_to(int fd, std::size_t room, std::string& bytes, std::size_t& got, std::size_t size) {
  bool failed = false;
  bytes.resize_and_overwrite(room, [&](char* into, std::size_t) {
    while (got < room) {
      ssize_t n = ::read(fd, into + got, room - got);
      if (n < 0 && errno == EINTR) continue;
      failed = n < 0;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (got >= size && got < room) break;
    }
    return got;
  });
  return !failed;
}

// Splits the bytes into runs of ASCII and runs of other bytes. A well-formed
// sequence never holds an ASCII byte, nor does an ill-formed one: each run of
// others can be checked and mended on its own.
template <class Ascii, class Others>
void each_run(std::string_view bytes, Ascii&& ascii, Others&& others) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  auto high_bits = [](const char* at) {
    std::uint64_t words[4];
    std::memcpy(words, at, sizeof words);
    return (words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080u;
  };
  while (p < end) {
    const char* run = p;
    while (end - p >= 32 && !high_bits(p)) p += 32;
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    if (p != run) ascii(std::string_view(run, static_cast<std::size_t>(p - run)));
    run = p;
    while (p < end && static_cast<unsigned char>(*p) >= 0x80) ++p;
    if (p != run) others(std::string_view(run, static_cast<std::size_t>(p - run)));
  }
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

struct Walk::Frame {
  platform::FolderId id;
  std::shared_ptr<const Fd> folder;  // none while given up for the budget
  bool unreachable = false;          // gone, or another folder now
  std::vector<Item> items;
  std::size_t next = 0;
  std::size_t name_start = 0;  // its name in the path text
  std::size_t path_end = 0;
};

Walk::Walk(const std::string& dir, Scope scope) : scope_(std::move(scope)) {
  // A NUL would cut the text short and walk another folder.
  if (dir.find('\0') != std::string::npos) return;
  Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root) enter(std::move(root), 0);
}

Walk::~Walk() = default;

std::shared_ptr<const Fd> Walk::share(Fd folder) {
  ++*open_folders_;
  return std::shared_ptr<const Fd>(new Fd(std::move(folder)), [count = open_folders_](const Fd* closing) {
    --*count;
    delete closing;
  });
}

void Walk::hold(Frame& frame, Fd folder) {
  frame.folder = share(std::move(folder));
  ++held_by_walk_;
}

// Entries given out keep the descriptor open for their readers.
void Walk::give_up(Frame& frame) {
  if (!frame.folder) return;
  --held_by_walk_;
  frame.folder.reset();
}

// The root and the deepest folders stay open; the others are opened again when
// the walk comes back to them.
void Walk::keep_within_budget() {
  while (held_by_walk_ > platform::open_folder_budget && open_from_ + 1 < stack_.size()) give_up(stack_[open_from_++]);
}

void Walk::enter(Fd folder, std::size_t name_start) {
  auto id = platform::folder_id(folder.get());
  if (!id) return;
  Frame frame{*id, nullptr, false, items_of(folder.get()), 0, name_start, path_.size()};
  hold(frame, std::move(folder));
  stack_.push_back(std::move(frame));
  keep_within_budget();
}

void Walk::leave() {
  Frame left = std::move(stack_.back());
  stack_.pop_back();
  open_from_ = std::min(open_from_, stack_.size());
  // The folder above, when given up and still wanted, is most cheaply reached back up from this one.
  if (!stack_.empty() && left.folder && !stack_.back().folder && stack_.back().next < stack_.back().items.size()) {
    if (Fd above = platform::reopen_folder(left.folder->get(), "..", stack_.back().id, false)) {
      hold(stack_.back(), std::move(above));
      open_from_ = std::min(open_from_, stack_.size() - 1);
    }
  }
  give_up(left);
}

// The folder of stack_[index], opened again name by name from the nearest open one
// above when it was given up; none when it cannot be reached any more.
const std::shared_ptr<const Fd>& Walk::folder_of(std::size_t index) {
  Frame& frame = stack_[index];
  if (frame.folder || frame.unreachable) return frame.folder;
  std::size_t from = index;
  while (!stack_[from - 1].folder) --from;  // the root is always open
  open_from_ = std::min(open_from_, from);
  for (std::size_t at = from; at <= index; ++at) {
    Frame& step = stack_[at];
    Fd folder = platform::reopen_folder(stack_[at - 1].folder->get(),
                                        path_.substr(step.name_start, step.path_end - step.name_start).c_str(),
                                        step.id, false);
    if (!folder) {
      frame.unreachable = true;
      return frame.folder;
    }
    hold(step, std::move(folder));
    keep_within_budget();  // never the last two opened, which the next step needs
  }
  return frame.folder;
}

std::optional<Entry> Walk::next() {
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (top.next == top.items.size()) {
      leave();
      continue;
    }
    const std::size_t index = stack_.size() - 1;
    Item& item = top.items[top.next++];
    path_.resize(top.path_end);
    if (index > 0) path_ += '/';
    const std::size_t name_start = path_.size();
    path_ += item.name;
    std::string path = is_utf8(path_) ? path_ : page_path(path_);
    if (!item.folder) {
      if (!scope_.holds_file(path)) continue;
      if (const auto& folder = folder_of(index)) return Entry{folder, std::move(item.name), std::move(path)};
      continue;
    }
    if (!scope_.holds_folder(path)) continue;
    const auto& above = folder_of(index);
    if (!above) continue;
    // A folder swapped for a link since the listing is not followed either.
    Fd child(::openat(above->get(), item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child) enter(std::move(child), name_start);
  }
  return std::nullopt;
}

std::optional<Stamp> read(const Entry& entry, std::string& bytes) {
  Fd file(::openat(entry.folder->get(), entry.name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > size_limit)
    return std::nullopt;
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  // The start alone shows a binary file; the rest is read for text files only.
  std::size_t got = 0;
  std::size_t room = std::min(size + 1, first_read);
  if (!read_up_to(file.get(), room, bytes, got, size) || marks_binary(std::string_view(bytes.data(), got)))
    return std::nullopt;
  // One byte more than the size said, to see a file that grew past the limit.
  while (got == room && got <= size_limit) {
    room = room < size + 1 ? size + 1 : std::min(room * 2, size_limit + 1);
    if (!read_up_to(file.get(), room, bytes, got, size)) return std::nullopt;
  }
  if (got > size_limit) return std::nullopt;
  return stamp_of(info);
}

bool is_utf8(std::string_view bytes) {
  bool valid = true;
  each_run(bytes, [](std::string_view) {}, [&](std::string_view others) {
    valid = valid && platform::valid_utf8(others);
  });
  return valid;
}

std::string decoded(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 8);
  each_run(bytes, [&](std::string_view ascii) { text += ascii; },
           [&](std::string_view others) { text += platform::make_valid_utf8(others); });
  return text;
}

}  // namespace lumra::fsops::text_files
