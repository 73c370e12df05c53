#pragma once
// The walk that search and replace share: every regular file below a folder in a
// fixed order (names sorted bytewise, a folder's subtree at its place among its
// siblings), never through a link and never into the skipped folders. Listing and
// reading are apart so that other threads can read while the walk lists on.
//
//   text_files::Walk walk(root, scope);
//   while (auto entry = walk.next()) queue(*entry);
//   ...on any thread: if (auto stamp = text_files::read(*entry, bytes)) match(bytes);
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace lumra::fsops::text_files {

// Larger files are never read (exactly this size is).
inline constexpr std::uint64_t size_limit = 2'097'152;

// A regular file as the listing found it.
struct Entry {
  std::shared_ptr<const platform::Fd> folder;  // kept open for the reader
  std::string name;                            // bytes, as listed
  std::string path;                            // relative to the root, "/"-joined, page text
};

// What identifies the file's content at the read: a replace writes only over
// the very file it read, unchanged since.
struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const Stamp& other) const;
};
Stamp stamp_of(const struct stat& info);

// Which files a walk hands on: all of them, or only those named (page text).
class Scope {
 public:
  Scope() = default;
  explicit Scope(const std::vector<std::string>& only);
  bool holds_everything() const { return everything_; }
  bool holds_file(std::string_view path) const;
  // Whether the folder at `path` may hold a wanted file.
  bool holds_folder(std::string_view path) const;

 private:
  bool everything_ = true;
  std::set<std::string, std::less<>> only_;
};

// The walk, one file at a time: every regular file below the folder in walk order.
// A folder that cannot be listed counts as empty. Any depth works: the walk holds
// only a few of the folders above the current one open and opens the others again
// by name (never through a link, and only while they are the same folders) when it
// comes back to them; each level keeps its own name, not its path.
//
// Listing folders costs the walk more than the rest of it, so other threads may
// list the folders it will enter next (list_ahead) while one thread takes its files
// in order (next): the nearest first, each from its open folder above, as the walk
// itself would, and no more than `ahead_limit` of them kept open for the walk.
class Walk {
 public:
  Walk(const std::string& dir, Scope scope = {});
  ~Walk();

  // Folders listed ahead that stay open until the walk enters them; those listed
  // beyond these are opened again by name, and checked to be the same folders.
  static constexpr std::size_t ahead_limit = 32;
  // Names that the listings made ahead may hold together before no more are made
  // until the walk takes some: a tree of huge folders costs no more than a few MB.
  static constexpr std::size_t names_ahead_limit = 65'536;

  // The walk's next file; nothing at its end. One thread at a time.
  std::optional<Entry> next();
  // Lists one folder that the walk will enter, on any thread; false when none waits.
  bool list_ahead();
  // Whether a folder waits to be listed ahead, without waiting for the threads that list.
  bool can_list_ahead() const { return any_wanted_ && names_ahead_ < names_ahead_limit; }
  // Folders that stay open only for entries the walk gave (a descriptor each).
  std::size_t folders_held_by_entries() const;

 private:
  struct Frame;
  struct Item;
  struct Listing;
  struct InWalkOrder {
    bool operator()(const std::shared_ptr<Listing>& a, const std::shared_ptr<Listing>& b) const;
  };
  static std::vector<Item> items_of(int folder);
  void mark_wanted(std::vector<Item>& items, std::string_view path);
  void want_locked(std::vector<Item>& items, const std::shared_ptr<const platform::Fd>& folder);
  std::shared_ptr<Listing> claim(Item& item);
  void enter_listed(Listing& listing, int above, const std::string& name, std::size_t name_start);
  void push_frame(Frame frame, std::shared_ptr<const platform::Fd> folder);
  void enter(platform::Fd folder, std::size_t name_start);
  void leave();
  std::shared_ptr<const platform::Fd> share(platform::Fd folder);
  void hold(Frame& frame, platform::Fd folder);
  void give_up(Frame& frame);
  void keep_within_budget();
  const std::shared_ptr<const platform::Fd>& folder_of(std::size_t index);

  Scope scope_;
  std::shared_ptr<std::atomic<std::size_t>> open_folders_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::size_t> held_by_walk_ = 0;
  std::atomic<std::size_t> held_ahead_ = 0;  // folders listed ahead and kept open
  std::atomic<std::size_t> listings_ = 0;    // that may be made ahead, or were and wait for the walk
  std::atomic<std::size_t> names_ahead_ = 0;  // the names those made hold until the walk takes them
  mutable std::mutex ahead_mutex_;
  std::condition_variable listed_;
  std::size_t open_from_ = 1;  // the frames above it, but the root, hold no descriptor
  std::string path_;          // relative bytes of the entry last taken
  std::vector<Frame> stack_;  // iterative: no depth of nesting can exhaust the stack
  std::set<std::shared_ptr<Listing>, InWalkOrder> wanted_;  // in folders open now, nearest first
  std::atomic<bool> any_wanted_ = false;
};

// Reads the entry into `bytes` when it is a text file: still a regular file (no
// link followed, no pipe waited on), at most `size_limit` bytes however large it
// grows meanwhile, not binary (fsops/binary.hpp). Its stamp then.
std::optional<Stamp> read(const Entry& entry, std::string& bytes);

// ASCII alone.
bool is_ascii(std::string_view bytes);
// Valid UTF-8; quick on ASCII.
bool is_utf8(std::string_view bytes);
// The bytes as UTF-8 text, each maximal ill-formed subpart replaced by U+FFFD.
std::string decoded(std::string_view bytes);

}  // namespace lumra::fsops::text_files
