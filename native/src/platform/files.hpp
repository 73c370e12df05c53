#pragma once
// Files and folders through owned handles. Errors are the system's error numbers;
// callers turn them into texts (os_error_text) with their own lead-in.
//
//   auto folder = platform::Folder::open("/some/folder");
//   if (!folder) ...folder.error()...
//   while (const dirent* entry = folder->next()) use(entry->d_name);
//
//   platform::Replacement how;                 // keeps nothing half written
//   how.mode = 0600;
//   auto done = platform::replace_file("/data/settings.json", text, how);
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"

namespace lumra::platform {

// A folder open for reading its entries, in the order the system yields them.
class Folder {
 public:
  static std::expected<Folder, int> open(const std::string& path);
  // `name` inside the open folder `parent`; links are followed.
  static std::expected<Folder, int> open_at(int parent, const char* name);
  // Takes over a descriptor open on a folder.
  static std::expected<Folder, int> adopt(Fd folder);

  int fd() const;
  // The next entry other than "." and ".."; nullptr at the end (or on a read error).
  const dirent* next();

 private:
  struct Close {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  explicit Folder(DIR* dir) : dir_(dir) {}
  std::unique_ptr<DIR, Close> dir_;
};

// The file a chain of links ends at (the last link's target when it dangles);
// the path itself when it is no link.
std::string through_links(std::string path);

// Creates a folder and its missing ancestors (0777 less the umask). An existing
// folder is no error; a component that exists as something else is ENOTDIR.
std::expected<void, int> make_folders(const std::string& folder);

// What an in-place write does where the file system reserves no room: empty the
// file and write, or leave it as it was and fail (EOPNOTSUPP).
enum class Unreserved { empty_and_write, refuse };

// Writes `bytes` over the open file, which keeps its inode, owner and links. Room
// for them is reserved first, so a disk that cannot take them fails (ENOSPC,
// EDQUOT) before any byte changes. A crash part-way leaves it incomplete.
std::expected<void, int> write_in_place(const Fd& file, std::string_view bytes,
                                        Unreserved unreserved = Unreserved::empty_and_write);

// Takes the exclusive advisory lock (flock) of `file`, open on `path`, waiting
// until `deadline` at most (EWOULDBLOCK then). Waiters take turns, and a holder
// closing the file wakes the next at once, so an instance that saves again and
// again cannot keep another waiting; an unlock without a close is seen within a
// short step.
std::expected<void, int> lock_exclusive(const Fd& file, const std::string& path,
                                        std::chrono::steady_clock::time_point deadline);

// The clock a temporary file's age is read against (a seam for tests).
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Replacement {
  // Permission bits of the new file; the umask applies as when creating a file.
  mode_t mode = 0666;
  // Bits set with fchmod after creation, without the umask (an existing file's own).
  std::optional<mode_t> exact_mode;
  // An owner and a group to give the new file (an existing file's own, where they
  // differ from ours): where they cannot be given (EPERM) the replacement fails.
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  // A fixed name for the temporary file beside the target (truncated when present).
  // Empty: an unnamed file (O_TMPFILE) that gets a fresh unique name only just
  // before the rename, so a crash leaves nothing behind; where the file system
  // refuses unnamed files, a named one made with a fresh unique name.
  std::string_view temp_name;
  // Asked once the new bytes are on disk, before an unnamed temporary gets its name
  // and the rename: false leaves the target alone and the replacement fails (ECANCELED).
  std::function<bool()> still_wanted;
  // Whether to look for the target's temporaries that killed writers left (a
  // listing of the folder); a caller that knows the folder holds none spares it.
  bool clear_left = true;
  // The system's clock when empty.
  WallClock now;
};

// What a replacement keeps of the file it replaces: owner, group, permission bits.
Replacement keeping(const struct stat& file);

// An existing file opened for writing (which shows that we may write it: a rename
// alone would replace a read-only file) and its metadata. `name` in the open folder
// `folder` (AT_FDCWD for a path); no link is followed and no FIFO waited on
// (ENXIO without a reader).
struct WritableFile {
  Fd file;
  struct stat info;
};
std::expected<WritableFile, int> open_writable(int folder, const char* name);

// Replaces `target` (a path that is no link) without ever leaving it truncated or
// half written: the bytes go to a temporary file in the same folder, are flushed to
// disk, and a rename puts the file in place. On failure the target is untouched and
// no temporary file of a fresh name stays (a fixed one may). A replacement through
// a fresh name also removes that file's temporaries that a killed writer left: those
// whose process is gone, once they are a minute old.
std::expected<void, int> replace_file(const std::string& target, std::string_view bytes, const Replacement& how);
// The same for `name` in the open folder `folder`.
std::expected<void, int> replace_file_at(int folder, const std::string& name, std::string_view bytes,
                                         const Replacement& how);

// The folder holding a path's last name, open for the calls that take one (O_PATH),
// and that name; EISDIR for a path that names no file.
struct InFolder {
  Fd folder;
  std::string name;
};
std::expected<InFolder, int> open_folder_of(const std::string& path);

// How overwrite_file goes about it.
struct Overwrite {
  // Asked just before the file changes (before the rename, or before an in-place
  // write): false leaves it as it is and the write fails (ECANCELED).
  std::function<bool()> still_wanted;
  Unreserved unreserved = Unreserved::empty_and_write;
  bool clear_left = true;  // as in Replacement
  WallClock now;
};

// Writes `bytes` over the existing regular file `target`, opened as `name` in the
// open folder `folder`, so that it keeps its names, owner, group and permission
// bits: replaced as replace_file_at does where a new file of ours can keep them
// all, otherwise written in place (write_in_place). In place go a file with
// several names, one of another owner, one whose group a new file cannot take, one
// in a folder that refuses new names, and one the rename cannot go over (a mount
// point).
std::expected<void, int> overwrite_file(int folder, const std::string& name, const WritableFile& target,
                                        std::string_view bytes, const Overwrite& how);

// A name of the kind replace_file gives its temporary files beside a target:
// "." + the target's name (its first 200 bytes) + "." + process id + "." + number + ".tmp".
// The program's own walks pass such files over.
bool is_temporary_name(std::string_view name);
// The open folder holds a file of such a name (it cannot be listed: it may).
bool holds_temporaries(int folder);

}  // namespace lumra::platform
