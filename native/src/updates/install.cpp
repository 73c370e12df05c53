#include "updates/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "core/manifest.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace lumra::updates {
namespace {

using platform::Fd;
using platform::os_failure;
using Status = std::expected<void, std::string>;
using Failure = std::unexpected<std::string>;
// Writes the new content to an open file.
using Writer = std::function<Status(const Fd&)>;

std::filesystem::path folder_of(const std::string& target) {
  std::filesystem::path path(target);
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

bool is_gzip(const Fd& package) {
  char head[3] = {};
  return ::pread(package.get(), head, sizeof head, 0) == 3 && std::string_view(head, 3) == "\x1f\x8b\x08";
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

std::string archive_failure(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "the archive could not be read";
}

// Only a regular file counts: links, folders and devices are passed over, and the
// entry's own path never reaches the disk.
bool is_appimage_entry(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name && std::string_view(name).ends_with(".AppImage") && archive_entry_filetype(entry) == AE_IFREG &&
         archive_entry_hardlink(entry) == nullptr && archive_entry_symlink(entry) == nullptr;
}

// The archive positioned at its AppImage entry, or the failure's text.
std::expected<Archive, std::string> open_appimage_entry(const Fd& package) {
  Archive reader(archive_read_new());
  if (!reader) return Failure("the archive reader could not be created");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (::lseek(package.get(), 0, SEEK_SET) != 0) return os_failure(errno);
  if (archive_read_open_fd(reader.get(), package.get(), 1 << 16) != ARCHIVE_OK)
    return Failure(archive_failure(reader.get()));
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return Failure("binary for the current target not found in the archive");
    if (status < ARCHIVE_WARN) return Failure(archive_failure(reader.get()));
    if (is_appimage_entry(entry)) return reader;
  }
}

// The current entry's content; holes of a sparse entry come out as zeros.
Writer entry_writer(archive* reader) {
  return [reader](const Fd& file) -> Status {
    std::string buffer(1 << 16, '\0');
    for (;;) {
      la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
      if (n == 0) return {};
      if (n < 0) return Failure(archive_failure(reader));
      if (auto written = file.write_all({buffer.data(), static_cast<size_t>(n)}); !written) return written;
    }
  };
}

// A package that could not be linked into place, copied whole.
Writer copy_writer(const Fd& package) {
  return [&package](const Fd& file) -> Status {
    std::string buffer(1 << 16, '\0');
    for (off_t at = 0;;) {
      ssize_t n = ::pread(package.get(), buffer.data(), buffer.size(), at);
      if (n == 0) return {};
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_failure(errno);
      }
      if (auto written = file.write_all({buffer.data(), static_cast<size_t>(n)}); !written) return written;
      at += n;
    }
  };
}

std::string random_suffix() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return std::to_string(::getpid()) + "-" + std::to_string(random());
}

// A new file in `folder`: unnamed when the filesystem allows (it vanishes by itself
// if we die while writing), else made under a fresh name that nobody else holds.
struct Staged {
  Fd file;
  std::string name;  // empty while unnamed
};

std::expected<Staged, std::string> create_staged(const std::filesystem::path& folder, const std::string& stem) {
  Fd unnamed(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (unnamed) return Staged{std::move(unnamed), ""};
  for (int attempt = 0;; ++attempt) {
    std::string name = (folder / (stem + random_suffix())).string();
    Fd named(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (named) return Staged{std::move(named), name};
    if (errno != EEXIST || attempt == 16) return os_failure(errno);
  }
}

// Gives the unnamed file a name in `folder`, so that it can be renamed over the target.
Status name_staged(Staged& staged, const std::filesystem::path& folder, const std::string& stem) {
  std::string self = "/proc/self/fd/" + std::to_string(staged.file.get());
  for (int attempt = 0;; ++attempt) {
    std::string name = (folder / (stem + random_suffix())).string();
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      staged.name = std::move(name);
      return {};
    }
    if (errno != EEXIST || attempt == 16) return os_failure(errno);
  }
}

// Removes a named staging file unless it was renamed over the target.
struct StagedName {
  std::string* name;
  bool kept = false;
  ~StagedName() {
    if (!kept && !name->empty()) ::unlink(name->c_str());
  }
};

std::string staging_stem(const std::string& target) {
  return "." + std::filesystem::path(target).filename().string() + ".update-";
}

// The finished file, unnamed or not, renamed over the target with its permissions.
Status put_in_place(Staged& staged, const std::string& target, const struct stat& old) {
  std::filesystem::path folder = folder_of(target);
  std::string stem = staging_stem(target);
  StagedName cleanup{&staged.name};
  if (::fchmod(staged.file.get(), old.st_mode & 07777) != 0) return os_failure(errno);
  if (::fsync(staged.file.get()) != 0) return os_failure(errno);
  if (staged.name.empty()) {
    if (auto named = name_staged(staged, folder, stem); !named) return named;
  }
  if (::rename(staged.name.c_str(), target.c_str()) != 0) return os_failure(errno);
  cleanup.kept = true;
  // The rename itself reaches the disk with the folder.
  if (Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
  return {};
}

Status replace_file(const std::string& target, const struct stat& old, const Writer& write) {
  auto staged = create_staged(folder_of(target), staging_stem(target));
  if (!staged) return std::unexpected(staged.error());
  if (auto written = write(staged->file); !written) {
    StagedName cleanup{&staged->name};
    return written;
  }
  return put_in_place(*staged, target, old);
}

// The package file itself becomes the AppImage: no second copy on disk.
Status link_into_place(const PackageFile& package, const std::string& target, const struct stat& old) {
  Fd own(::fcntl(package.file.get(), F_DUPFD_CLOEXEC, 0));
  if (!own) return os_failure(errno);
  Staged staged{std::move(own), ""};
  return put_in_place(staged, target, old);
}

// A package file in `folder`; one that had to be named is unlinked at once, and only
// an unnamed one beside the target can be linked into its place.
std::expected<PackageFile, std::string> package_file_in(const std::filesystem::path& folder, const std::string& target,
                                                        bool beside) {
  auto staged = create_staged(folder, staging_stem(target));
  if (!staged) return std::unexpected(staged.error());
  if (staged->name.empty()) return PackageFile{std::move(staged->file), beside};
  ::unlink(staged->name.c_str());
  return PackageFile{std::move(staged->file), false};
}

// The user's cache folder for this program: XDG_CACHE_HOME when absolute, else ~/.cache.
std::optional<std::filesystem::path> cache_folder() {
  std::filesystem::path base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && std::filesystem::path(cache).is_absolute())
    base = cache;
  else if (const char* home = std::getenv("HOME"); home && std::filesystem::path(home).is_absolute())
    base = std::filesystem::path(home) / ".cache";
  else
    return std::nullopt;
  return base / manifest::identifier;
}

}  // namespace

std::expected<PackageFile, std::string> create_package_file(const std::string& target) {
  auto beside = package_file_in(folder_of(target), target, true);
  if (beside) return beside;
  // The AppImage's folder takes no file of ours: the package waits in the cache, and the
  // install, which has to write beside the AppImage, reports what stops it there.
  auto cache = cache_folder();
  if (!cache || !platform::make_folders(cache->native())) return beside;
  auto cached = package_file_in(*cache, target, false);
  return cached ? std::move(cached) : std::move(beside);
}

Status install_package(const PackageFile& package, const std::string& target) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return os_failure(errno);
  if (!is_gzip(package.file)) {
    if (package.linkable) return link_into_place(package, target, old);
    return replace_file(target, old, copy_writer(package.file));
  }
  auto entry = open_appimage_entry(package.file);
  if (!entry) return std::unexpected(entry.error());
  return replace_file(target, old, entry_writer(entry->get()));
}

}  // namespace lumra::updates
