#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "platform/path_parts.hpp"

namespace lumra::platform {
namespace {

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string unique_name(std::string_view name) {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  return "." + std::string(name) + "." + std::to_string(::getpid()) + "." +
         std::to_string(seed ^ (counter++ * 2654435761u)) + ".tmp";
}

struct Temporary {
  Fd file;
  std::string name;  // empty while the file is unnamed
};

// File systems without unnamed files answer O_TMPFILE with one of these.
bool refuses_unnamed(int error_number) {
  return error_number == EOPNOTSUPP || error_number == EISDIR || error_number == EINVAL;
}

std::expected<Temporary, int> open_named(int folder, std::string_view name, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = unique_name(name);
    Fd file(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file) return Temporary{std::move(file), std::move(temp)};
    if (errno != EEXIST || attempt == 100) return std::unexpected(errno);
  }
}

std::expected<Temporary, int> open_temporary(int folder, std::string_view name, const Replacement& how) {
  if (!how.temp_name.empty()) {
    std::string temp(how.temp_name);
    Fd file(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, how.mode));
    if (!file) return std::unexpected(errno);
    return Temporary{std::move(file), std::move(temp)};
  }
  Fd unnamed(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, how.mode));
  if (unnamed) return Temporary{std::move(unnamed), {}};
  if (!refuses_unnamed(errno)) return std::unexpected(errno);
  return open_named(folder, name, how.mode);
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

void flush_folder(int folder) {
  Fd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable) ::fsync(readable.get());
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

std::expected<void, int> write_in_place(const Fd& file, std::string_view bytes) {
  if (::ftruncate(file.get(), 0) != 0 || ::lseek(file.get(), 0, SEEK_SET) < 0) return std::unexpected(errno);
  if (int error = write_all(file.get(), bytes)) return std::unexpected(error);
  return {};
}

std::expected<void, int> replace_file(const std::string& target, std::string_view bytes, const Replacement& how) {
  auto name = file_name(target);
  auto above = parent(target);
  if (!name || !above) return std::unexpected(EISDIR);
  const std::string name_text(*name);
  Fd folder(::open(above->empty() ? "." : std::string(*above).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(errno);

  auto temporary = open_temporary(folder.get(), name_text, how);
  if (!temporary) return std::unexpected(temporary.error());
  const int fd = temporary->file.get();
  if (how.exact_mode) ::fchmod(fd, *how.exact_mode);
  if (how.group) (void)::fchown(fd, static_cast<uid_t>(-1), *how.group);
  int error = write_all(fd, bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (error == 0 && temporary->name.empty()) {
    auto named = give_name(folder.get(), temporary->file, name_text);
    if (named) temporary->name = std::move(*named);
    else error = named.error();
  }
  temporary->file.close();
  if (error == 0 && ::renameat(folder.get(), temporary->name.c_str(), folder.get(), name_text.c_str()) != 0)
    error = errno;
  if (error != 0) {
    if (!temporary->name.empty()) ::unlinkat(folder.get(), temporary->name.c_str(), 0);
    return std::unexpected(error);
  }
  flush_folder(folder.get());
  return {};
}

}  // namespace lumra::platform
