/*
 * Keeps copies of unsaved texts on disk so that a later run of the program can list them again.
 * Each running program writes its copies, a JSON header line and then the text, into a randomly
 * named folder of its own and holds a lock there while it runs. The first listing moves in the
 * copies from folders whose lock is free; every listing then reads the program's own folder back
 * in age order and sets damaged copies aside. Limits on count and bytes drop the oldest copies
 * after a write. UnsavedState puts jobs for the store on a queue and waits for them before it
 * goes.
 */
#include "fsops/unsaved.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <random>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "fsops/paths.hpp"
#include "platform/files.hpp"
#include "platform/path_parts.hpp"
#include "platform/utf8.hpp"

namespace lumra::fsops {
namespace {

using platform::Fd;
using platform::os_error_text;

constexpr std::string_view lock_name = "lock";
// Lies among the programs' folders, so take_over_ended has to pass over it by name. The space
// keeps it apart from the hex digits of fresh_name.
constexpr std::string_view aside_name = "not restored";
// An id holds no dot (see check_id), so cutting this off a file name that keep gave yields the id
// again.
constexpr std::string_view copy_suffix = ".txt";
constexpr std::string_view making_suffix = ".new";
// Room for the header line beside the text: two paths of up to 4096 bytes, escaped.
constexpr std::uint64_t header_room = 64 * 1024;

// Needed for its length alone: keep counts three more bytes for a copy with the BOM flag, while
// the header stores just the flag.
constexpr std::string_view bom_bytes = "\xEF\xBB\xBF";

// The error number comes in by value, so the work on the text here cannot disturb it. The bare
// std::unexpected converts to the result of callers with different value types.
std::unexpected<std::string> failure(const std::string& path, int error_number) {
  return std::unexpected(page_path(path) + ": " + os_error_text(error_number));
}

// Names nobody else gives: this program's folder, and copies that met one of the same name.
std::string fresh_name() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  // Two numbers of 16 hex digits each, 32 characters, and the closing NUL.
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return text;
}

// The name must be longer than the suffix: `.txt` alone would leave an empty id.
bool is_copy_name(std::string_view name) { return name.size() > copy_suffix.size() && name.ends_with(copy_suffix); }

// The names in a folder, "." and ".." left out; none when it cannot be listed.
std::vector<std::string> names_in(const std::string& folder) {
  // The names are gathered before any is handed on, so callers may move or remove the files while
  // they go through them.
  std::vector<std::string> names;
  auto listing = platform::Folder::open(folder);
  if (!listing) return names;
  while (const dirent* entry = listing->next()) names.emplace_back(entry->d_name);
  return names;
}

// An owner-only folder of ours: made, or found as a folder (never a link), whose mode is then set again.
std::expected<void, std::string> private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return failure(path, errno);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return failure(path, errno);
  if (!S_ISDIR(info.st_mode)) return failure(path, ENOTDIR);
  // The mask takes in the set-id and sticky bits too: a folder found with mode 02700 is set back
  // to 0700.
  if ((info.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return failure(path, errno);
  return {};
}

// Moves `from` to `folder`/`name`, under a fresh name when that one is taken; the new path.
std::expected<std::string, int> move_into(const std::string& from, const std::string& folder, std::string name) {
  // RENAME_NOREPLACE makes a taken name fail with EEXIST instead of overwriting the file there. Up
  // to four attempts are made: one under the given name and three under fresh ones. Any other
  // error ends it at once.
  for (int tries = 0;; ++tries) {
    std::string to = folder + "/" + name;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST || tries == 3) return std::unexpected(errno);
    // Keeps the suffix, so the moved file still counts as a copy. Its new id, 32 lowercase hex
    // digits, is one that check_id accepts.
    name = fresh_name() + std::string(copy_suffix);
  }
}

// Matches the exact spelling; nullptr stands for any other word, which keep refuses and parse_copy
// takes as damage.
const char* line_end_word(std::string_view line_end) {
  if (line_end == "LF") return "LF";
  if (line_end == "CRLF") return "CRLF";
  return nullptr;
}

// parse_copy splits at the first newline, so the header has to stay on a single line. The id is
// not in it: read_own takes that from the file name.
std::string header_line(const UnsavedCopy& copy) {
  Json header = {{"project", copy.project}, {"path", copy.path}, {"bom", copy.bom},
                 {"line_end", copy.line_end}, {"disk", copy.disk}};
  return compact(header) + "\n";
}

// The pointer leads into `header` and is good only while that lives. Null covers both a missing
// key and a value that is not a string.
const std::string* text_field(const Json& header, const char* key) {
  auto found = header.find(key);
  return found != header.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// A copy's file as the page's record; nothing when it is damaged. `path` gets what
// the header says it is of, where it says so.
std::optional<UnsavedCopy> parse_copy(std::string bytes, std::string& path) {
  auto end = bytes.find('\n');
  if (end == std::string::npos) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the object check
  // below turns away.
  Json header = Json::parse(std::string_view(bytes).substr(0, end), nullptr, false);
  if (!header.is_object()) return std::nullopt;
  const std::string* project = text_field(header, "project");
  const std::string* of = text_field(header, "path");
  const std::string* line_end = text_field(header, "line_end");
  const std::string* disk = text_field(header, "disk");
  auto bom = header.find("bom");
  // Set before the other fields are checked, so that a damaged copy can still be reported under
  // the path it names.
  if (of) path = *of;
  if (!project || !of || !line_end || !line_end_word(*line_end) || !disk || bom == header.end() || !bom->is_boolean())
    return std::nullopt;
  // The id stays empty here; read_own fills it in. A file that ends right after its header is a
  // valid copy of an empty text.
  UnsavedCopy copy{{}, *project, *of, bom->get<bool>(), *line_end, *disk, bytes.substr(end + 1)};
  if (!platform::valid_utf8(copy.text)) return std::nullopt;
  return copy;
}

std::expected<std::string, int> read_copy(const std::string& file, std::uint64_t limit) {
  // O_NONBLOCK keeps the open from waiting on a pipe, which the regular-file check then refuses; a
  // link fails at the open.
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  auto bytes = platform::read_bounded(fd.get(), limit, static_cast<std::size_t>(info.st_size));
  // Too long a file is an error rather than a shortened copy, which would look whole.
  if (bytes && bytes->size() > limit) return std::unexpected(EFBIG);
  return bytes;
}

// Modification time in nanoseconds, for the order of copies found on disk.
std::uint64_t written_at(const std::string& file) {
  // A file that cannot be examined gets 0 and so sorts as the oldest of those taken over.
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
}

// A lock of a program that no longer runs (or of none): taken here, else nothing.
std::optional<Fd> ended_lock(const std::string& folder) {
  // Opened without O_CREAT: looking at a folder must not put a lock into it.
  Fd lock(::open((folder + "/" + std::string(lock_name)).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!lock) {
    // Without a lock file the folder is what a taking-over left: empty, or nearly so.
    if (errno == ENOENT) ::rmdir(folder.c_str());
    return std::nullopt;
  }
  // The system frees a flock when its holder's descriptors close, after a crash too, so getting it
  // without waiting shows that no running program has the folder. The caller must keep the
  // descriptor for as long as it works there.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return lock;
}

// The lock goes first because rmdir takes only an empty folder; with other files inside, the
// folder stays.
void remove_folder_and_lock(const std::string& folder) {
  ::unlink((folder + "/" + std::string(lock_name)).c_str());
  ::rmdir(folder.c_str());
}

}  // namespace

UnsavedStore::UnsavedStore(std::expected<std::string, std::string> folder, UnsavedLimits limits)
    : folder_(std::move(folder)), limits_(limits) {}

// Ids become file names, so only lowercase letters, digits and `-` pass, 1 to 64 of them: `a-1`
// fits, `../x` does not. Success also means that folder_ holds a path, which callers rely on when
// they dereference it.
std::expected<void, std::string> UnsavedStore::check_id(std::string_view id) const {
  if (!folder_) return std::unexpected(folder_.error());
  bool fits = !id.empty() && id.size() <= 64 &&
              std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  if (!fits) return std::unexpected(std::string("invalid copy name"));
  return {};
}

// Made in a folder of another name and renamed into place with its lock held, so
// that another program never finds it without a lock it cannot take.
std::expected<std::string, std::string> UnsavedStore::own_folder() {
  // Made once, when first needed; later calls return the same path.
  if (!own_.empty()) return own_;
  if (!folder_) return std::unexpected(folder_.error());
  if (auto above = platform::parent(*folder_); above && !above->empty())
    if (auto made = platform::make_folders(std::string(*above)); !made) return failure(std::string(*above), made.error());
  if (auto made = private_folder(*folder_); !made) return std::unexpected(made.error());
  std::string name = fresh_name();
  // The leading dot keeps other programs from taking this for a finished folder while it has no
  // held lock yet.
  std::string making = *folder_ + "/." + name + std::string(making_suffix);
  std::string final_path = *folder_ + "/" + name;
  if (auto made = private_folder(making); !made) return std::unexpected(made.error());
  Fd lock(::open((making + "/" + std::string(lock_name)).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  int error = lock ? 0 : errno;
  // Each step runs only if those before it succeeded, so `error` keeps the first failure.
  if (!error && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) error = errno;
  // The lock belongs to the open file and not to its path, so it stays held across the rename.
  if (!error && ::rename(making.c_str(), final_path.c_str()) != 0) error = errno;
  if (error) {
    remove_folder_and_lock(making);
    return failure(final_path, error);
  }
  // Set only once everything has succeeded; after a failure the next call starts anew under
  // another name.
  own_ = std::move(final_path);
  lock_ = std::move(lock);
  return own_;
}

std::expected<Kept, std::string> UnsavedStore::keep(const UnsavedCopy& copy) {
  if (auto fits = check_id(copy.id); !fits) return std::unexpected(fits.error());
  if (!line_end_word(copy.line_end)) return std::unexpected(std::string("invalid line end"));
  // A text of exactly the limit fits, but with the BOM flag it is three bytes over. The copy
  // stored earlier under this id is dropped too, or it would stay behind as an outdated text.
  if (copy.text.size() + (copy.bom ? bom_bytes.size() : 0) > limits_.text) {
    if (auto dropped = drop(copy.id); !dropped) return std::unexpected(dropped.error());
    return Kept{false, {}};
  }
  auto own = own_folder();
  if (!own) return std::unexpected(own.error());
  std::string file = *own + "/" + copy.id + std::string(copy_suffix);
  std::string bytes = header_line(copy);
  bytes += copy.text;
  platform::Replacement how;
  how.mode = 0600;
  how.exact_mode = 0600;
  if (auto replaced = platform::replace_file(file, bytes, how); !replaced) return failure(file, replaced.error());
  // Recorded after the write, with the header's bytes counted in. The new age makes a rewritten
  // copy the youngest, so it is the last to be dropped for room.
  held_.insert_or_assign(copy.id, Held{bytes.size(), ++next_age_});
  return Kept{true, make_room(copy.id)};
}

// Joins a text sent in pieces, which must come in order. With three parts, part 0 sets `next` to
// 1, part 1 raises it to 2 and both return an empty Kept; part 2 completes the text and stores it.
// Project, path and the other header fields are those of the last piece.
std::expected<Kept, std::string> UnsavedStore::keep_part(UnsavedCopy piece, std::uint32_t part, std::uint32_t parts) {
  if (parts <= 1 && part == 0) return keep(piece);
  if (auto fits = check_id(piece.id); !fits) return std::unexpected(fits.error());
  if (part >= parts) return std::unexpected(std::string("invalid part"));
  if (part == 0) {
    // Part 0 starts over and discards what an earlier, unfinished sending left under this id.
    partial_.insert_or_assign(piece.id, Partial{std::move(piece.text), 1});
  } else {
    auto found = partial_.find(piece.id);
    if (found == partial_.end() || found->second.next != part) {
      // Once a part is out of turn the text cannot be completed, so what was gathered goes and the
      // sender has to begin again at part 0.
      if (found != partial_.end()) partial_.erase(found);
      return std::unexpected("part " + std::to_string(part) + " of a copy came without the parts before it");
    }
    // Past the limit it keeps no copy anyway: the rest need not be held.
    if (found->second.text.size() <= limits_.text) found->second.text += piece.text;
    // Counts pieces that were not appended as well. The text is past the limit by then, so keep
    // will drop the copy when the last part arrives.
    ++found->second.next;
  }
  if (part + 1 < parts) return Kept{};
  // Taken out before keep runs, so nothing stays gathered even if the write fails.
  auto whole = partial_.extract(piece.id);
  piece.text = std::move(whole.mapped().text);
  return keep(piece);
}

// Drops the lowest ages until both limits hold. With room for two copies and ages a=1, b=2 and c=3
// just written, a goes. Returns the dropped ids so that the caller can report them.
std::vector<std::string> UnsavedStore::make_room(const std::string& keeping) {
  std::vector<std::string> dropped;
  std::uint64_t total = 0;
  for (const auto& [id, held] : held_) total += held.bytes;
  while (held_.size() > limits_.copies || total > limits_.bytes) {
    auto oldest = held_.end();
    for (auto at = held_.begin(); at != held_.end(); ++at)
      if (at->first != keeping && (oldest == held_.end() || at->second.age < oldest->second.age)) oldest = at;
    // Only the copy just written is left; it stays even if it is over the byte limit by itself.
    if (oldest == held_.end()) break;
    ::unlink((own_ + "/" + oldest->first + std::string(copy_suffix)).c_str());
    total -= oldest->second.bytes;
    dropped.push_back(oldest->first);
    held_.erase(oldest);
  }
  return dropped;
}

// Forgets the pieces gathered so far as well as the stored copy. A copy that does not exist is no
// error, so dropping twice is fine.
std::expected<void, std::string> UnsavedStore::drop(std::string_view id) {
  if (auto fits = check_id(id); !fits) return fits;
  held_.erase(std::string(id));
  partial_.erase(std::string(id));
  if (own_.empty()) return {};
  std::string file = own_ + "/" + std::string(id) + std::string(copy_suffix);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return failure(file, errno);
  return {};
}

// Needs folder_ to hold a path, which both callers have made sure of. The file name may change on
// the way, so the returned path is the one to show.
std::expected<std::string, std::string> UnsavedStore::move_aside(const std::string& from, const std::string& name) {
  std::string aside = *folder_ + "/" + std::string(aside_name);
  if (auto made = private_folder(aside); !made) return std::unexpected(made.error());
  auto moved = move_into(from, aside, name);
  if (!moved) return failure(from, moved.error());
  return page_path(*moved);
}

std::expected<std::string, std::string> UnsavedStore::set_aside(std::string_view id) {
  if (auto fits = check_id(id); !fits) return std::unexpected(fits.error());
  std::string name = std::string(id) + std::string(copy_suffix);
  std::string from = (own_.empty() ? *folder_ : own_) + "/" + name;
  // With no folder of its own this program has no copy to move.
  if (own_.empty()) return failure(from, ENOENT);
  held_.erase(std::string(id));
  return move_aside(from, name);
}

// Each folder of a program whose lock is free (it no longer runs) gives its copies
// to this program's folder, then goes.
void UnsavedStore::take_over_ended() {
  // Set before the work, so the other folders are gone through once per store, however that turns
  // out.
  took_over_ = true;
  for (const auto& name : names_in(*folder_)) {
    // A keep before the first listing has already made this program's own folder, which must not
    // be taken for another's.
    if (name == aside_name || (!own_.empty() && *folder_ + "/" + name == own_)) continue;
    std::string folder = *folder_ + "/" + name;
    if (name.starts_with('.')) {
      // A folder whose making was cut short holds nothing but its lock.
      if (name.ends_with(making_suffix) && ended_lock(folder)) remove_folder_and_lock(folder);
      continue;
    }
    take_over(folder);
  }
}

void UnsavedStore::take_over(const std::string& folder) {
  // Held until the function returns, so that two programs starting together cannot both move the
  // same copies.
  auto lock = ended_lock(folder);
  if (!lock) return;
  for (const auto& name : names_in(folder)) {
    std::string file = folder + "/" + name;
    if (platform::is_temporary_name(name)) {
      ::unlink(file.c_str());
      continue;
    }
    // The lock file is passed over here too.
    if (!is_copy_name(name)) continue;
    // Asked for only when there is a copy to move, so ended folders without copies do not make
    // this program create one.
    auto own = own_folder();
    // Left where they are, they are found again at the next start.
    if (!own) return;
    (void)move_into(file, *own, name);
  }
  remove_folder_and_lock(folder);
}

std::vector<UnsavedCopy> UnsavedStore::read_own(std::vector<SetAside>& set_aside) {
  // `at` is an age counter for our own copies and a time in nanoseconds for those taken over. The
  // two are never compared with each other, since the sort looks at `ours` first.
  struct Found {
    bool ours;
    std::uint64_t at;
    std::string name;
    UnsavedCopy copy;
    std::uint64_t bytes;
  };
  std::vector<Found> found;
  for (const auto& name : names_in(own_)) {
    if (!is_copy_name(name)) continue;
    std::string file = own_ + "/" + name;
    // The file name serves as the label until parse_copy finds a path in the header.
    std::string of = page_path(name);
    auto bytes = read_copy(file, limits_.text + header_room);
    // Gone since the names were read, which is no damage to report.
    if (!bytes && bytes.error() == ENOENT) continue;
    // Taken before the bytes are moved into parse_copy.
    std::uint64_t size = bytes ? bytes->size() : 0;
    std::optional<UnsavedCopy> copy = bytes ? parse_copy(std::move(*bytes), of) : std::nullopt;
    if (!copy) {
      if (auto kept_in = move_aside(file, name)) set_aside.push_back({of, *kept_in});
      continue;
    }
    copy->id = name.substr(0, name.size() - copy_suffix.size());
    // Copies this program wrote keep their order; those taken over come before them,
    // by the time they were written (which a coarse clock may give two alike).
    auto held = held_.find(copy->id);
    found.push_back({held != held_.end(), held != held_.end() ? held->second.age : written_at(file), name,
                     std::move(*copy), size});
  }
  // False sorts before true: copies taken over at times 50 and 70 come before our own of ages 1
  // and 2, in that order.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return std::tie(a.ours, a.at, a.name) < std::tie(b.ours, b.at, b.name); });
  // Rebuilt in sorted order with new ages, so copies taken over now count towards the limits, and
  // the next listing gives the same order.
  held_.clear();
  std::vector<UnsavedCopy> copies;
  for (auto& each : found) {
    held_.insert_or_assign(each.copy.id, Held{each.bytes, ++next_age_});
    copies.push_back(std::move(each.copy));
  }
  return copies;
}

std::expected<UnsavedListing, std::string> UnsavedStore::list() {
  if (!folder_) return std::unexpected(folder_.error());
  if (!took_over_) take_over_ended();
  UnsavedListing listing;
  if (!own_.empty()) listing.copies = read_own(listing.set_aside);
  return listing;
}

// With copies still held the folder stays for a later start to take over. Otherwise the lock is
// let go only after the folder is removed, and the cleared path lets a later keep make a new one.
void UnsavedStore::close() {
  if (own_.empty() || !held_.empty()) return;
  remove_folder_and_lock(own_);
  own_.clear();
  lock_.close();
}

namespace {

std::expected<std::string, std::string> copies_folder(const std::expected<std::string, std::string>& data_folder) {
  if (!data_folder) return data_folder;
  return *data_folder + "/unsaved";
}

}  // namespace

UnsavedState::UnsavedState(std::expected<std::string, std::string> data_folder, UnsavedLimits limits)
    : store_(copies_folder(data_folder), limits) {}

// Queued jobs refer to this object and its store, so they have to be done before either is
// destroyed.
UnsavedState::~UnsavedState() { drain(); }

void UnsavedState::post(std::function<void(UnsavedStore&)> job) {
  queue_.push([this, job = std::move(job)] { job(store_); });
}

// The job refers to the promise on this stack, so the function may not return before it has run.
void UnsavedState::drain() {
  std::promise<void> done;
  auto ran = done.get_future();
  post([&done](UnsavedStore&) { done.set_value(); });
  ran.wait();
}

// Closing goes through the queue like any other job, so the store is not touched from the calling
// thread.
void UnsavedState::finish() {
  post([](UnsavedStore& store) { store.close(); });
  drain();
}

}  // namespace lumra::fsops
