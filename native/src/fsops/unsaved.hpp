#pragma once
// Copies of the page's unsaved tabs, so that a dead page, a signal, a crash or a
// power cut loses none of their text. The copies' folder (the data folder's
// "unsaved", owner-only) holds one folder per running program that keeps copies,
// named at random, holding its copies and a file "lock" that the program holds
// locked (flock) while it runs, so that the system lets it go however the program
// ends. A copy is one file, named by the page's name for it, never by the path it
// is of: a header line (JSON: project, path, mark, line end, disk fingerprint),
// then the text as the tab holds it. A program that lists the copies first takes
// over those of programs that no longer run. Copies that could not be restored
// go to "not restored", which nothing here empties or reads again.
//
//   UnsavedStore store(folder);                 // nothing on disk until a copy comes
//   auto kept = store.keep(copy);               // -> {kept, dropped}, or the error text
//   auto listing = store.list();                // this program's copies, with the taken-over ones
//   store.drop(id);  store.close();             // close: a clean end leaves no folder of its own
//
// UnsavedStore is not thread-safe: UnsavedState runs it on one thread of its own,
// in the order the page sent its commands.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fsops/fsops.hpp"
#include "platform/fd.hpp"
#include "platform/runtime.hpp"

namespace lumra::fsops {

struct UnsavedCopy {
  // The page's name for the copy: 1 to 64 of a-z, 0-9 and "-".
  std::string id;
  std::string project;
  std::string path;
  bool bom = false;
  // "LF" or "CRLF".
  std::string line_end;
  // The fingerprint of the disk text the tab's edits began from.
  std::string disk;
  // The text after the byte-order mark.
  std::string text;
};

struct UnsavedLimits {
  // A larger text (with its mark) keeps no copy: the editor's file limit.
  std::uint64_t text = read_limit;
  std::size_t copies = 64;
  std::uint64_t bytes = 256ull * 1024 * 1024;
};

struct Kept {
  // False: the text is over the limit, and no copy of it is left.
  bool kept = true;
  // The ids of the copies removed, oldest first, to stay within the limits.
  std::vector<std::string> dropped;
};

// A copy moved to "not restored": what it was of (its file name when its header
// could not be read) and where it is now.
struct SetAside {
  std::string path;
  std::string kept_in;
};

struct UnsavedListing {
  // Oldest first.
  std::vector<UnsavedCopy> copies;
  // Copies found damaged, moved aside.
  std::vector<SetAside> set_aside;
};

class UnsavedStore {
 public:
  // `folder`: the copies' folder, or the reason there is none (every call then
  // fails with it).
  explicit UnsavedStore(std::expected<std::string, std::string> folder, UnsavedLimits limits = {});
  // Lets the lock go, as the end of the process would; the copies stay.
  ~UnsavedStore() = default;
  UnsavedStore(const UnsavedStore&) = delete;
  UnsavedStore& operator=(const UnsavedStore&) = delete;

  std::expected<Kept, std::string> keep(const UnsavedCopy& copy);
  // A text sent in `parts` calls, so that none holds the page or the window long:
  // part 0 begins it, the last one writes it; each earlier one is answered kept.
  std::expected<Kept, std::string> keep_part(UnsavedCopy piece, std::uint32_t part, std::uint32_t parts);
  // A copy that is not there is no error.
  std::expected<void, std::string> drop(std::string_view id);
  // The first call takes over the copies of programs that no longer run.
  std::expected<UnsavedListing, std::string> list();
  // Moves the copy into "not restored"; where it is now.
  std::expected<std::string, std::string> set_aside(std::string_view id);
  // A clean end: without copies, this program's folder and lock go.
  void close();

 private:
  struct Held {
    std::uint64_t bytes = 0;
    std::uint64_t age = 0;  // larger is newer
  };
  std::expected<std::string, std::string> own_folder();
  std::expected<void, std::string> check_id(std::string_view id) const;
  std::vector<std::string> make_room(const std::string& keeping);
  void take_over_ended();
  void take_over(const std::string& folder);
  std::expected<std::string, std::string> move_aside(const std::string& from, const std::string& name);
  std::vector<UnsavedCopy> read_own(std::vector<SetAside>& set_aside);

  std::expected<std::string, std::string> folder_;
  UnsavedLimits limits_;
  // This program's folder and its held lock, once it has one.
  std::string own_;
  platform::Fd lock_;
  std::map<std::string, Held, std::less<>> held_;
  // Texts whose later parts are still to come, and the number of the next one.
  struct Partial {
    std::string text;
    std::uint32_t next = 0;
  };
  std::map<std::string, Partial, std::less<>> partial_;
  std::uint64_t next_age_ = 0;
  bool took_over_ = false;
};

// The state object: the store of the data folder's "unsaved", and the one thread
// it runs on.
class UnsavedState {
 public:
  // `data_folder`: the program's data folder, or the reason there is none.
  explicit UnsavedState(std::expected<std::string, std::string> data_folder, UnsavedLimits limits = {});
  // Runs what was posted first.
  ~UnsavedState();
  UnsavedState(const UnsavedState&) = delete;
  UnsavedState& operator=(const UnsavedState&) = delete;

  // Any thread: runs `job` off the main thread, after every job posted before it.
  void post(std::function<void(UnsavedStore&)> job);
  // Returns once every job posted so far has run.
  void drain();
  // The exit: what was posted is written, then a clean end (UnsavedStore::close).
  void finish();

 private:
  UnsavedStore store_;
  // One worker at most, so jobs run in order; it leaves when idle.
  platform::WorkQueue queue_{0, 1, 10};
};

}  // namespace lumra::fsops
