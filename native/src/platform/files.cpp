#include "platform/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <random>
#include <thread>
#include <utility>

#include "platform/path_parts.hpp"

namespace lumra::platform {
namespace {

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Of a target's name, what its temporaries keep: short enough for any name's
// temporary to stay within the system's name limit.
constexpr std::size_t name_kept = 200;
constexpr auto temporaries_kept = std::chrono::minutes(1);

std::string unique_name(std::string_view name) {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  return "." + std::string(name.substr(0, name_kept)) + "." + std::to_string(::getpid()) + "." +
         std::to_string(seed ^ (counter++ * 2654435761u)) + ".tmp";
}

// A temporary's name taken apart: the target's kept name and the writer's process.
struct TemporaryName {
  std::string_view of;
  pid_t writer = 0;
};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<TemporaryName> parse_temporary(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
  name = name.substr(1, name.size() - 5);  // "{of}.{pid}.{number}"
  auto number_at = name.rfind('.');
  if (number_at == std::string_view::npos || !all_digits(name.substr(number_at + 1))) return std::nullopt;
  name = name.substr(0, number_at);
  auto pid_at = name.rfind('.');
  if (pid_at == std::string_view::npos || pid_at == 0 || !all_digits(name.substr(pid_at + 1))) return std::nullopt;
  TemporaryName parsed{name.substr(0, pid_at)};
  const std::string_view pid = name.substr(pid_at + 1);
  std::from_chars(pid.data(), pid.data() + pid.size(), parsed.writer);
  return parsed;
}

bool is_running(pid_t process) { return process > 0 && (::kill(process, 0) == 0 || errno == EPERM); }

std::chrono::system_clock::time_point modified_at(const struct stat& info) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Temporaries of `name` that a killed writer left. Another instance's may still
// be on their way to the rename: its process runs, or (a process of another
// namespace) the file is younger than a minute.
void remove_left_temporaries(Folder& folder, std::string_view name, const WallClock& clock) {
  const auto now = clock ? clock() : std::chrono::system_clock::now();
  const std::string_view kept = name.substr(0, name_kept);
  while (const dirent* entry = folder.next()) {
    auto temporary = parse_temporary(entry->d_name);
    if (!temporary || temporary->of != kept || is_running(temporary->writer)) continue;
    struct stat info {};
    if (::fstatat(folder.fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (now - modified_at(info) >= temporaries_kept) ::unlinkat(folder.fd(), entry->d_name, 0);
  }
}

// The new file until it is renamed into place; a name it was given goes with it.
struct Temporary {
  Temporary(int folder, Fd file, std::string name) : folder(folder), file(std::move(file)), name(std::move(name)) {}
  Temporary(Temporary&& other) noexcept
      : folder(other.folder), file(std::move(other.file)), name(std::exchange(other.name, {})) {}
  Temporary& operator=(Temporary&&) = delete;
  ~Temporary() {
    if (!name.empty()) ::unlinkat(folder, name.c_str(), 0);
  }

  int folder;
  Fd file;
  std::string name;  // empty while the file is unnamed, and once it is in place
};

// File systems without unnamed files answer O_TMPFILE with one of these.
bool refuses_unnamed(int error_number) {
  return error_number == EOPNOTSUPP || error_number == EISDIR || error_number == EINVAL;
}

std::expected<Temporary, int> open_named(int folder, std::string_view name, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = unique_name(name);
    Fd file(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file) return Temporary(folder, std::move(file), std::move(temp));
    if (errno != EEXIST || attempt == 100) return std::unexpected(errno);
  }
}

std::expected<Temporary, int> open_temporary(int folder, std::string_view name, const Replacement& how) {
  // Private until its bits are set, when they are set at all.
  const mode_t mode = how.exact_mode ? 0600 : how.mode;
  if (!how.temp_name.empty()) {
    std::string temp(how.temp_name);
    Fd file(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) return std::unexpected(errno);
    return Temporary(folder, std::move(file), std::move(temp));
  }
  Fd unnamed(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (unnamed) return Temporary(folder, std::move(unnamed), {});
  if (!refuses_unnamed(errno)) return std::unexpected(errno);
  return open_named(folder, name, mode);
}

// Owner first: a change of owner clears the set-id bits that the mode then restores.
// Any owner or group that cannot be given is EPERM, also where the system says
// EINVAL (an id a user namespace does not map): either way the file cannot keep it.
int fill(const Fd& file, std::string_view bytes, const Replacement& how) {
  if ((how.owner || how.group) &&
      ::fchown(file.get(), how.owner.value_or(static_cast<uid_t>(-1)), how.group.value_or(static_cast<gid_t>(-1))) != 0)
    return EPERM;
  if (how.exact_mode && ::fchmod(file.get(), *how.exact_mode) != 0) return errno;
  if (int error = write_all(file.get(), bytes)) return error;
  return ::fsync(file.get()) == 0 ? 0 : errno;
}

// Links the unnamed file under a fresh name beside the target.
std::expected<std::string, int> give_name(int folder, const Fd& file, std::string_view name) {
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  for (int attempt = 0;; ++attempt) {
    std::string temp = unique_name(name);
    if (::linkat(AT_FDCWD, self.c_str(), folder, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return temp;
    // Without /proc only the privileged form is left.
    if (errno == ENOENT && ::linkat(file.get(), "", folder, temp.c_str(), AT_EMPTY_PATH) == 0) return temp;
    if (errno != EEXIST || attempt == 100) return std::unexpected(errno);
  }
}

// Room for the first `size` bytes of the file, its size unchanged: false where the
// file system reserves nothing; an error when the disk (or a quota) has no room.
std::expected<bool, int> reserve(int file, off_t size) {
  if (size == 0) return true;
  while (::fallocate(file, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    if (errno == EINTR) continue;
    if (errno == ENOSPC || errno == EDQUOT) return std::unexpected(errno);
    return false;
  }
  return true;
}

// Makes the rename last; then, for a fresh name, clears what killed writers left.
void settle_folder(int folder, std::string_view name, const Replacement& how) {
  Fd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) return;
  ::fsync(readable.get());
  if (!how.temp_name.empty() || !how.clear_left) return;
  if (auto listing = Folder::adopt(std::move(readable))) remove_left_temporaries(*listing, name, how.now);
}

}  // namespace

std::expected<Folder, int> Folder::open(const std::string& path) {
  return adopt(Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

std::expected<Folder, int> Folder::open_at(int parent, const char* name) {
  return adopt(Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

std::expected<Folder, int> Folder::adopt(Fd folder) {
  if (!folder) return std::unexpected(errno);
  DIR* dir = ::fdopendir(folder.get());
  if (!dir) return std::unexpected(errno);
  folder.release();
  return Folder(dir);
}

int Folder::fd() const { return ::dirfd(dir_.get()); }

const dirent* Folder::next() {
  for (;;) {
    const dirent* entry = ::readdir(dir_.get());
    if (!entry) return nullptr;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") return entry;
  }
}

std::string through_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return path;
    target.resize(static_cast<std::size_t>(n));
    path = join(parent(path).value_or(""), target);
  }
  return path;
}

namespace {

using std::chrono::milliseconds;
using Deadline = std::chrono::steady_clock::time_point;

milliseconds time_left(Deadline deadline) {
  return std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
}

// The first byte of the lock file under an open-file-description lock, which is
// independent of flock: held from before a waiter asks for the lock until it has
// it, so a holder that releases and asks again queues behind that waiter.
bool set_turn(int fd, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// false when the deadline passed first; a system without these locks takes no turns.
bool take_turn(int fd, Deadline deadline) {
  while (!set_turn(fd, F_WRLCK)) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return true;
    auto left = time_left(deadline);
    if (left <= milliseconds(0)) return false;
    std::this_thread::sleep_for(std::min(left, milliseconds(2)));
  }
  return true;
}

std::expected<void, int> take_flock(const Fd& file, const std::string& path, Deadline deadline) {
  // Watched before the first try, so a close between a try and the wait still wakes it.
  Fd closes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  const bool watching = closes && ::inotify_add_watch(closes.get(), path.c_str(), IN_CLOSE) >= 0;
  const milliseconds step(watching ? 50 : 10);
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno);
    auto left = time_left(deadline);
    if (left <= milliseconds(0)) return std::unexpected(EWOULDBLOCK);
    auto wait = std::min(left, step);
    if (!watching) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    pollfd ready{closes.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) > 0) {
      char events[4096];
      while (::read(closes.get(), events, sizeof events) > 0) {
      }
    }
  }
}

}  // namespace

std::expected<void, int> lock_exclusive(const Fd& file, const std::string& path, Deadline deadline) {
  if (!take_turn(file.get(), deadline)) return std::unexpected(EWOULDBLOCK);
  auto locked = take_flock(file, path, deadline);
  (void)set_turn(file.get(), F_UNLCK);
  return locked;
}

std::expected<void, int> make_folders(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error != ENOENT) {
    if (is_folder(path)) return {};
    return std::unexpected(error);
  }
  auto above = parent(path);
  if (!above) return std::unexpected(error);
  if (auto made = make_folders(std::string(*above)); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  error = errno;
  if (is_folder(path)) return {};
  return std::unexpected(error);
}

std::expected<void, int> write_in_place(const Fd& file, std::string_view bytes, Unreserved unreserved) {
  const auto size = static_cast<off_t>(bytes.size());
  auto reserved = reserve(file.get(), size);
  if (!reserved) return std::unexpected(reserved.error());
  if (!*reserved && unreserved == Unreserved::refuse) return std::unexpected(EOPNOTSUPP);
  // Emptied first only without a reservation: a truncation to 0 would free it too.
  if (!*reserved && ::ftruncate(file.get(), 0) != 0) return std::unexpected(errno);
  if (::lseek(file.get(), 0, SEEK_SET) < 0) return std::unexpected(errno);
  if (int error = write_all(file.get(), bytes)) return std::unexpected(error);
  if (*reserved && ::ftruncate(file.get(), size) != 0) return std::unexpected(errno);
  return {};
}

Replacement keeping(const struct stat& file) {
  Replacement how;
  how.exact_mode = file.st_mode & 07777;
  if (file.st_uid != ::geteuid()) how.owner = file.st_uid;
  if (file.st_gid != ::getegid()) how.group = file.st_gid;
  return how;
}

std::expected<WritableFile, int> open_writable(int folder, const char* name) {
  WritableFile writable{Fd(::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)), {}};
  if (!writable.file || ::fstat(writable.file.get(), &writable.info) != 0) return std::unexpected(errno);
  return writable;
}

std::expected<InFolder, int> open_folder_of(const std::string& path) {
  auto name = file_name(path);
  auto above = parent(path);
  if (!name || !above) return std::unexpected(EISDIR);
  Fd folder(::open(above->empty() ? "." : std::string(*above).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(errno);
  return InFolder{std::move(folder), std::string(*name)};
}

std::expected<void, int> replace_file(const std::string& target, std::string_view bytes, const Replacement& how) {
  auto at = open_folder_of(target);
  if (!at) return std::unexpected(at.error());
  return replace_file_at(at->folder.get(), at->name, bytes, how);
}

// The check comes before an unnamed file gets its name, and the file stays open
// until it is in place, so a kill leaves a name behind only during the rename.
std::expected<void, int> replace_file_at(int folder, const std::string& name, std::string_view bytes,
                                         const Replacement& how) {
  auto temporary = open_temporary(folder, name, how);
  if (!temporary) return std::unexpected(temporary.error());
  int error = fill(temporary->file, bytes, how);
  if (error == 0 && how.still_wanted && !how.still_wanted()) error = ECANCELED;
  if (error == 0 && temporary->name.empty()) {
    auto named = give_name(folder, temporary->file, name);
    if (named) temporary->name = std::move(*named);
    else error = named.error();
  }
  if (error == 0 && ::renameat(folder, temporary->name.c_str(), folder, name.c_str()) != 0) error = errno;
  if (error != 0) return std::unexpected(error);
  temporary->name.clear();
  settle_folder(folder, name, how);
  return {};
}

namespace {

// A new inode would part the file from its other names or take it from its owner.
bool must_keep_inode(const struct stat& file) { return file.st_nlink > 1 || file.st_uid != ::geteuid(); }

// Failures of a replacement after which the file may still be written in place:
// the folder refuses new names (EACCES, EPERM), the new file cannot take the
// group (EPERM), or the target cannot be renamed over (EBUSY, EXDEV).
bool in_place_after(int error_number) {
  return error_number == EACCES || error_number == EPERM || error_number == EBUSY || error_number == EXDEV;
}

std::expected<void, int> overwrite_in_place(const Fd& file, std::string_view bytes, const Overwrite& how) {
  if (how.still_wanted && !how.still_wanted()) return std::unexpected(ECANCELED);
  return write_in_place(file, bytes, how.unreserved);
}

}  // namespace

std::expected<void, int> overwrite_file(int folder, const std::string& name, const WritableFile& target,
                                        std::string_view bytes, const Overwrite& how) {
  if (must_keep_inode(target.info)) return overwrite_in_place(target.file, bytes, how);
  Replacement replacement = keeping(target.info);
  replacement.still_wanted = how.still_wanted;
  replacement.clear_left = how.clear_left;
  replacement.now = how.now;
  auto replaced = replace_file_at(folder, name, bytes, replacement);
  if (!replaced && in_place_after(replaced.error())) return overwrite_in_place(target.file, bytes, how);
  return replaced;
}

bool is_temporary_name(std::string_view name) { return parse_temporary(name).has_value(); }

bool holds_temporaries(int folder) {
  auto listing = Folder::open_at(folder, ".");
  if (!listing) return true;
  while (const dirent* entry = listing->next())
    if (is_temporary_name(entry->d_name)) return true;
  return false;
}

}  // namespace lumra::platform
