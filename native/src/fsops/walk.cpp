#include "fsops/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "fsops/paths.hpp"
#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::fsops {
namespace {

// Dependency, build and tool folders that are never entered.
constexpr std::string_view skipped_folders[] = {".git",  "venv",   "dist",     ".venv",       ".next",
                                                "build", "target", ".DS_Store", "__pycache__", "node_modules"};

bool is_skipped(std::string_view name) {
  return std::find(std::begin(skipped_folders), std::end(skipped_folders), name) != std::end(skipped_folders);
}

struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

class Walker {
 public:
  Walker(std::vector<std::string>& list, std::size_t limit) : list_(list), limit_(limit) {}

  // Lists the folder open at `fd` (taken over) under the relative `prefix`. A
  // folder already on the current path (a link loop) is not entered again.
  void visit(int fd, const std::string& prefix) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || std::find(inside_.begin(), inside_.end(), FolderId{info.st_dev, info.st_ino}) != inside_.end()) {
      ::close(fd);
      return;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return;
    }
    inside_.push_back({info.st_dev, info.st_ino});
    while (list_.size() < limit_) {
      dirent* entry = ::readdir(dir);
      if (!entry) break;
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string path = prefix + std::string(name);
      if (is_folder(fd, *entry)) {
        if (is_skipped(name)) continue;
        int child = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (child >= 0) visit(child, path + "/");
        continue;
      }
      list_.push_back(page_path(path));
    }
    inside_.pop_back();
    ::closedir(dir);
  }

 private:
  // Folder links count as folders; a dangling link does not.
  static bool is_folder(int fd, const dirent& entry) {
    if (entry.d_type == DT_DIR) return true;
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
    struct stat info {};
    return ::fstatat(fd, entry.d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
  }

  std::vector<std::string>& list_;
  std::size_t limit_;
  std::vector<FolderId> inside_;
};

// git's list of tracked and untracked, not ignored files; nothing when git fails.
std::optional<std::vector<std::string>> git_files(const std::string& root, std::size_t limit) {
  auto listed = shell::git_command()
                    .args({"ls-files", "--cached", "--others", "--exclude-standard", "-z"})
                    .cwd(root)
                    .output();
  if (!listed || !listed->status.success()) return std::nullopt;
  std::vector<std::string> list;
  std::string_view rest = listed->out;
  while (!rest.empty() && list.size() < limit) {
    auto end = rest.find('\0');
    auto piece = rest.substr(0, end);
    if (!piece.empty()) list.push_back(platform::make_valid_utf8(piece));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return list;
}

}  // namespace

namespace walk_detail {

std::vector<std::string> visit(const std::string& root, std::size_t limit) {
  std::vector<std::string> list;
  // A NUL would cut the text short and list another folder.
  if (root.find('\0') != std::string::npos) return list;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) Walker(list, limit).visit(fd, "");
  return list;
}

}  // namespace walk_detail

std::vector<std::string> walk(const std::string& root, std::size_t limit) {
  if (auto listed = git_files(root, limit)) return std::move(*listed);
  return walk_detail::visit(root, limit);
}

}  // namespace lumra::fsops
