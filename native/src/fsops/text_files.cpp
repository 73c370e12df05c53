#include "fsops/text_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "fsops/binary.hpp"
#include "fsops/paths.hpp"
#include "fsops/skipped_folders.hpp"
#include "platform/files.hpp"
#include "platform/tree_walk.hpp"
#include "platform/utf8.hpp"

namespace lumra::fsops::text_files {
namespace {

using platform::Fd;

// Listings that may be made ahead of the walk at most: each may hold its folder's
// names, so this bounds what a tree of very many folders costs.
constexpr std::size_t listing_limit = 4096;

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

Fd open_folder_below(int above, const char* name) {
  // A folder swapped for a link since the listing is not followed either.
  return Fd(::openat(above, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

struct Walk::Item {
  std::string name;
  bool folder;
  std::shared_ptr<Listing> ahead;  // a folder's, for listing it ahead of the walk
};

// A folder the walk will enter, once listed (by another thread) with what the walk needs of it.
struct Walk::Listing {
  enum class State { wanted, listing, listed, taken };
  Listing(std::string path, std::atomic<std::size_t>& alive, std::atomic<std::size_t>& names_held)
      : path(std::move(path)), alive(alive), names_held(names_held) {
    ++alive;
  }
  ~Listing() {
    --alive;
    release_names();
  }
  void release_names() { names_held -= std::exchange(names, 0); }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  std::string_view name() const {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  }

  const std::string path;  // relative bytes
  std::atomic<std::size_t>& alive;
  std::atomic<std::size_t>& names_held;
  std::size_t names = 0;  // counted in names_held until the walk takes them
  State state = State::wanted;
  std::weak_ptr<const Fd> above;     // the folder it is in, open while it is wanted
  std::shared_ptr<const Fd> folder;  // kept open once listed, while within the limit
  platform::FolderId id;
  std::vector<Item> items;
};

// Walk order: names compared bytewise, level by level, which is the order of the
// paths with "/" below every other byte.
bool Walk::InWalkOrder::operator()(const std::shared_ptr<Listing>& a, const std::shared_ptr<Listing>& b) const {
  auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::lexicographical_compare(a->path.begin(), a->path.end(), b->path.begin(), b->path.end(),
                                      [&](char x, char y) { return rank(x) < rank(y); });
}

// The folder's files and enterable folders, sorted by name bytes. Read straight
// from the system's listing: `folder` stays open as it is, for the readers.
std::vector<Walk::Item> Walk::items_of(int folder) {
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
      items.push_back({std::string(name_view), *is_folder, nullptr});
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  return items;
}

namespace {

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
// The high bits of the 32 bytes at `at`: none set when they are all ASCII.
std::uint64_t high_bits(const char* at) {
  std::uint64_t words[4];
  std::memcpy(words, at, sizeof words);
  return (words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080u;
}

template <class Ascii, class Others>
void each_run(std::string_view bytes, Ascii&& ascii, Others&& others) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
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

std::size_t Walk::folders_held_by_entries() const {
  const std::size_t open = *open_folders_, own = held_by_walk_ + held_ahead_;
  return open > own ? open - own : 0;
}

std::shared_ptr<const Fd> Walk::share(Fd folder) {
  ++*open_folders_;
  return std::shared_ptr<const Fd>(new Fd(std::move(folder)), [count = open_folders_](const Fd* closing) {
    --*count;
    delete closing;
  });
}

// Gives the folders among the items of the folder at `path` a listing to be made
// ahead of the walk, as many as the bound allows.
void Walk::mark_wanted(std::vector<Item>& items, std::string_view path) {
  for (auto& item : items) {
    if (!item.folder) continue;
    if (listings_ >= listing_limit) return;
    std::string below = path.empty() ? item.name : std::string(path) + '/' + item.name;
    if (!scope_.holds_everything() && !scope_.holds_folder(is_utf8(below) ? below : page_path(below))) continue;
    item.ahead = std::make_shared<Listing>(std::move(below), listings_, names_ahead_);
  }
}

// The marked folders among the items of `folder`, open now, may be listed from it
// (those of a folder listed ahead and kept open may be already).
void Walk::want_locked(std::vector<Item>& items, const std::shared_ptr<const Fd>& folder) {
  for (auto& item : items) {
    if (!item.ahead || !item.ahead->above.expired() || item.ahead->state != Listing::State::wanted) continue;
    item.ahead->above = folder;
    wanted_.insert(item.ahead);
  }
  any_wanted_ = !wanted_.empty();
}


bool Walk::list_ahead() {
  std::shared_ptr<Listing> listing;
  std::shared_ptr<const Fd> above;
  {
    std::lock_guard lock(ahead_mutex_);
    if (names_ahead_ >= names_ahead_limit) return false;
    // One whose folder above was closed since is left to the walk.
    while (!above && !wanted_.empty()) {
      listing = std::move(wanted_.extract(wanted_.begin()).value());
      above = listing->above.lock();
    }
    any_wanted_ = !wanted_.empty();
    if (!above) return false;
    listing->state = Listing::State::listing;
  }
  // However it ends, the walk may be waiting for it.
  struct Settle {
    Walk& walk;
    Listing& listing;
    ~Settle() {
      std::lock_guard lock(walk.ahead_mutex_);
      if (listing.state == Listing::State::listing) listing.state = Listing::State::wanted;
      walk.listed_.notify_all();
    }
  } settle{*this, *listing};
  Fd folder = open_folder_below(above->get(), std::string(listing->name()).c_str());
  above.reset();
  std::optional<platform::FolderId> id;
  if (folder) id = platform::folder_id(folder.get());
  if (!id) return true;
  std::vector<Item> items = items_of(folder.get());
  mark_wanted(items, listing->path);
  std::shared_ptr<const Fd> kept;
  if (held_ahead_.fetch_add(1) < ahead_limit)
    kept = share(std::move(folder));
  else
    --held_ahead_;
  std::lock_guard lock(ahead_mutex_);
  listing->id = *id;
  listing->names = items.size();
  names_ahead_ += listing->names;
  listing->items = std::move(items);
  if (kept) want_locked(listing->items, kept);
  listing->folder = std::move(kept);
  listing->state = Listing::State::listed;
  return true;
}

// What was listed ahead for the folder item, taken off the wanted ones; nothing
// when the walk lists the folder itself.
std::shared_ptr<Walk::Listing> Walk::claim(Item& item) {
  std::shared_ptr<Listing> listing = std::move(item.ahead);
  if (!listing) return nullptr;
  std::unique_lock lock(ahead_mutex_);
  if (auto found = wanted_.find(listing); found != wanted_.end() && *found == listing) wanted_.erase(found);
  any_wanted_ = !wanted_.empty();
  listed_.wait(lock, [&] { return listing->state != Listing::State::listing; });
  const bool listed = listing->state == Listing::State::listed;
  listing->state = Listing::State::taken;
  listing->release_names();
  if (!listed) return nullptr;
  if (listing->folder) --held_ahead_;
  return listing;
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

void Walk::push_frame(Frame frame, std::shared_ptr<const Fd> folder) {
  frame.folder = std::move(folder);
  ++held_by_walk_;
  {
    std::lock_guard lock(ahead_mutex_);
    want_locked(frame.items, frame.folder);
  }
  stack_.push_back(std::move(frame));
  keep_within_budget();
}

void Walk::enter(Fd folder, std::size_t name_start) {
  auto id = platform::folder_id(folder.get());
  if (!id) return;
  Frame frame{*id, nullptr, false, items_of(folder.get()), 0, name_start, path_.size()};
  mark_wanted(frame.items, path_);
  push_frame(std::move(frame), share(std::move(folder)));
}

// A folder listed ahead is entered kept open, or opened again while it is the
// same folder; gone or another folder now, it is listed afresh.
void Walk::enter_listed(Listing& listing, int above, const std::string& name, std::size_t name_start) {
  std::shared_ptr<const Fd> folder = std::move(listing.folder);
  if (!folder) {
    Fd again = platform::reopen_folder(above, name.c_str(), listing.id, false);
    if (!again) {
      if (Fd child = open_folder_below(above, name.c_str())) enter(std::move(child), name_start);
      return;
    }
    folder = share(std::move(again));
  }
  push_frame({listing.id, nullptr, false, std::move(listing.items), 0, name_start, path_.size()}, std::move(folder));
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
    std::shared_ptr<Listing> listed = claim(item);
    if (!scope_.holds_folder(path)) continue;
    const auto& above = folder_of(index);
    if (!above) continue;
    if (listed)
      enter_listed(*listed, above->get(), item.name, name_start);
    else if (Fd child = open_folder_below(above->get(), item.name.c_str()))
      enter(std::move(child), name_start);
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

bool is_ascii(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (end - p >= 32 && !high_bits(p)) p += 32;
  return std::all_of(p, end, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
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
