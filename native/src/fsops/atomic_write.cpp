/*
 * Replaces a file's content by filling a temporary file beside it, flushing that to disk and
 * renaming it over the target, so a reader opening the path sees the old content or the new. Links
 * are resolved first, so the file behind a link is replaced and the link stays. Where a rename
 * cannot serve, the bytes go straight into the target instead. Folder creation works separately,
 * from the deepest path upwards.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "fsops/fsops.hpp"
#include "fsops/path_parts.hpp"
#include "platform/process.hpp"

namespace lumra::fsops {
namespace {

using platform::Fd;
using platform::os_error_text;

std::unexpected<std::string> failure(int error_number) { return std::unexpected(os_error_text(error_number)); }

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The file a chain of links ends at (the last link's target when it dangles).
std::string through_links(std::string path) {
  // The limit ends a loop of links; the path reached by then is returned as it is.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    // Some links report size 0 and get 4096. The extra byte exposes truncation: for a 10-byte
    // target the buffer holds 11, so reading 11 means the link grew since lstat.
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return path;
    target.resize(static_cast<std::size_t>(n));
    path = join(parent(path).value_or(""), target);
  }
  return path;
}

// Opening empties the file before any byte is written, so a failure midway leaves it short.
std::expected<void, std::string> write_in_place(const std::string& path, std::string_view bytes, bool owner_only) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666));
  if (!file) return failure(errno);
  return file.write_all(bytes);
}

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  // The multiplier is odd, so within a process no number repeats until the 32-bit counter wraps.
  return std::to_string(::getpid()) + "." + std::to_string(seed ^ (counter++ * 2654435761u));
}

struct Temporary {
  Fd file;
  std::string path;
};

// The temporary file beside the target, or the error number of the last attempt.
std::expected<Temporary, int> open_temporary(const std::string& folder, const std::string& name,
                                             std::string_view fixed_name, bool owner_only) {
  const mode_t mode = owner_only ? 0600 : 0666;
  if (!fixed_name.empty()) {
    std::string path = join(folder, fixed_name);
    // A leftover file of this name is emptied and reused, while a symbolic link in its place makes
    // the open fail.
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) return std::unexpected(errno);
    return Temporary{std::move(file), path};
  }
  for (int attempt = 0;; ++attempt) {
    std::string path = join(folder, "." + name + "." + unique_suffix() + ".tmp");
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file) return Temporary{std::move(file), path};
    // Only a name already taken is worth another suffix; the 101st failure is returned whatever
    // its cause.
    if (errno != EEXIST || attempt == 100) return std::unexpected(errno);
  }
}

// Syncing the folder makes the rename itself last through a power loss. Failure is ignored, as the
// new content is already in place.
void flush_folder(const std::string& folder) {
  Fd handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle) ::fsync(handle.get());
}

// Errors after which the file itself may still be writable in place: the folder
// refuses new names, or the target cannot be replaced (a mount point).
bool folder_refuses(int error_number) {
  return error_number == EACCES || error_number == EPERM || error_number == EBUSY || error_number == EXDEV;
}

}  // namespace

std::expected<void, std::string> write_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                  bool owner_only, std::string_view temp_name) {
  const std::string real = through_links(target.native());
  struct stat old {};
  const bool exists = ::stat(real.c_str(), &old) == 0;
  // A rename would put a regular file where a device or pipe stood, so such targets are written
  // directly.
  if ((exists && !S_ISREG(old.st_mode)) || real.ends_with('/')) return write_in_place(real, bytes, owner_only);

  auto name = file_name(real);
  auto folder = parent(real);
  if (!name || !folder) return write_in_place(real, bytes, owner_only);
  // A bare name such as notes.txt can have an empty parent, which open would reject.
  const std::string folder_text = folder->empty() ? "." : std::string(*folder);

  auto temporary = open_temporary(folder_text, std::string(*name), temp_name, owner_only);
  if (!temporary) {
    if (folder_refuses(temporary.error())) return write_in_place(real, bytes, owner_only);
    return failure(temporary.error());
  }
  const int fd = temporary->file.get();
  if (owner_only) {
    ::fchmod(fd, 0600);
  } else if (exists) {
    // Ownership goes before the mode because changing the owner can clear the set-user-ID and
    // set-group-ID bits.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(fd, old.st_uid, old.st_gid);
    ::fchmod(fd, old.st_mode & 07777);
  }
  auto written = temporary->file.write_all(bytes);
  // The data must reach the disk before the rename, or a power loss could leave the target's name
  // on an incomplete file.
  if (written && ::fsync(fd) != 0) written = failure(errno);
  temporary->file.close();
  if (!written) {
    ::unlink(temporary->path.c_str());
    return written;
  }
  if (::rename(temporary->path.c_str(), real.c_str()) != 0) {
    // Saved at once, since unlink may overwrite errno.
    int error = errno;
    ::unlink(temporary->path.c_str());
    if (folder_refuses(error)) return write_in_place(real, bytes, owner_only);
    return failure(error);
  }
  flush_folder(folder_text);
  return {};
}

// Tries the full path first and climbs only on ENOENT: for a/b/c with just a present, c fails, the
// recursive call makes b, then c is tried again.
std::expected<void, std::string> make_folders(const std::filesystem::path& folder) {
  const std::string& path = folder.native();
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error != ENOENT) {
    if (is_folder(path)) return {};
    return failure(error);
  }
  auto above = parent(path);
  if (!above) return failure(error);
  if (auto made = make_folders(std::string(*above)); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  error = errno;
  // Another process may have made the folder in the meantime, which counts as success.
  if (is_folder(path)) return {};
  return failure(error);
}

}  // namespace lumra::fsops
