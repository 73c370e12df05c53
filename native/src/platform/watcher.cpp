#include "platform/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/process.hpp"

namespace lumra::platform {
namespace {

// Changes only: no IN_OPEN, IN_ACCESS or IN_CLOSE_NOWRITE, so re-reading what a
// batch names never produces the next batch.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF |
                                     IN_ONLYDIR | IN_EXCL_UNLINK;

std::string watch_error(int number) {
  if (number == ENOSPC)
    return "the system's limit of inotify watches is reached (os error " + std::to_string(number) + ")";
  return os_error_text(number);
}

struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The root text without trailing separators ("/" stays "/").
std::string trimmed_root(std::string_view root) {
  std::string text(root);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool lies_at_or_below(const std::string& path, const std::string& folder) {
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

std::optional<FolderId> folder_id(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return FolderId{info.st_dev, info.st_ino};
}

WatchEvent::Kind kind_of(std::uint32_t mask) {
  using Kind = WatchEvent::Kind;
  if (mask & IN_CREATE) return Kind::created;
  if (mask & IN_MODIFY) return Kind::written;
  if (mask & IN_CLOSE_WRITE) return Kind::closed_after_write;
  if (mask & IN_ATTRIB) return Kind::attributes;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return Kind::removed;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) return Kind::moved_away;
  return Kind::moved_in;
}

}  // namespace

struct RecursiveWatcher::Impl {
  int inotify = -1;
  int wake = -1;
  Handler handler;
  std::thread reader;

  std::mutex mutex;
  std::vector<std::string> roots;
  // One folder may be reached by several paths (through links); inotify gives
  // them one watch descriptor.
  std::unordered_map<int, std::vector<std::string>> folders;
  std::map<std::string, int> watched;

  ~Impl() {
    if (reader.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
      reader.join();
    }
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }

  // Watches `path` and every folder below it that is not already on the path
  // from the root (`inside`). Creations of entries found are appended to `found`
  // when given: they happened before the watch could see them. Only the system's
  // limit on watches ends the set-up with an error.
  std::expected<void, int> add_tree(const std::string& path, std::vector<FolderId>& inside,
                                    std::vector<WatchEvent>* found) {
    auto id = folder_id(path);
    if (!id) return {};
    for (const auto& outer : inside)
      if (outer == *id) return {};
    int wd = ::inotify_add_watch(inotify, path.c_str(), watch_mask);
    if (wd < 0) {
      if (errno == ENOSPC) return std::unexpected(errno);
      return {};
    }
    remember(wd, path);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return {};
    }
    inside.push_back(*id);
    std::expected<void, int> result;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        struct stat info {};
        is_dir = ::fstatat(fd, entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
      }
      std::string child = join(path, name);
      if (found) found->push_back({WatchEvent::Kind::created, is_dir, {child}});
      if (!is_dir) continue;
      result = add_tree(child, inside, found);
      if (!result) break;
    }
    inside.pop_back();
    ::closedir(dir);
    return result;
  }

  void remember(int wd, const std::string& path) {
    auto [at, added] = watched.emplace(path, wd);
    if (!added) {
      if (at->second == wd) return;
      forget_path(at->first, at->second);
      at->second = wd;
    }
    folders[wd].push_back(path);
  }

  void forget_path(const std::string& path, int wd) {
    auto found = folders.find(wd);
    if (found == folders.end()) return;
    std::erase(found->second, path);
    if (!found->second.empty()) return;
    folders.erase(found);
    ::inotify_rm_watch(inotify, wd);
  }

  // A removed or moved-away entry: its folder paths (and all below) are gone.
  void forget_below(const std::string& path) {
    if (auto exact = watched.find(path); exact != watched.end()) {
      forget_path(exact->first, exact->second);
      watched.erase(exact);
    }
    std::string below = join(path, "");
    for (auto at = watched.lower_bound(below); at != watched.end() && at->first.starts_with(below);) {
      forget_path(at->first, at->second);
      at = watched.erase(at);
    }
  }

  void forget_descriptor(int wd) {
    auto found = folders.find(wd);
    if (found == folders.end()) return;
    for (const auto& path : found->second) watched.erase(path);
    folders.erase(found);
  }

  // The folders on the way from the watch root down to `folder`, for the loop test.
  std::vector<FolderId> folders_above(const std::string& folder) {
    std::vector<FolderId> ids;
    auto add = [&](const std::string& path) {
      if (auto id = folder_id(path)) ids.push_back(*id);
    };
    for (const auto& root : roots) {
      if (!lies_at_or_below(folder, root)) continue;
      add(root);
      for (auto at = folder.find('/', root.size() + 1); at != std::string::npos; at = folder.find('/', at + 1))
        add(folder.substr(0, at));
      if (folder != root) add(folder);
      break;
    }
    return ids;
  }

  // A folder (or a link to one) appeared: watch it and report what it already holds.
  void watch_new_folder(const std::string& path, std::vector<std::expected<WatchEvent, std::string>>& out) {
    std::size_t slash = path.rfind('/');
    std::vector<FolderId> inside = folders_above(slash == 0 ? "/" : path.substr(0, slash));
    std::vector<WatchEvent> found;
    auto added = add_tree(path, inside, &found);
    for (auto& event : found) out.emplace_back(std::move(event));
    if (!added) out.emplace_back(std::unexpected("cannot watch " + path + ": " + watch_error(added.error())));
  }

  void translate(const inotify_event& raw, std::vector<std::expected<WatchEvent, std::string>>& out) {
    if (raw.mask & IN_Q_OVERFLOW) {
      out.emplace_back(WatchEvent{WatchEvent::Kind::queue_overflow, false, {}});
      return;
    }
    if (raw.mask & IN_IGNORED) {
      forget_descriptor(raw.wd);
      return;
    }
    auto found = folders.find(raw.wd);
    if (found == folders.end()) return;
    std::string_view name = raw.len ? std::string_view(raw.name) : std::string_view();
    WatchEvent event{kind_of(raw.mask), (raw.mask & IN_ISDIR) != 0, {}};
    for (const auto& folder : found->second) event.paths.push_back(name.empty() ? folder : join(folder, name));
    std::vector<std::string> paths = event.paths;
    out.emplace_back(std::move(event));
    if (name.empty()) return;
    if (raw.mask & (IN_DELETE | IN_MOVED_FROM)) {
      for (const auto& path : paths) forget_below(path);
    } else if (raw.mask & (IN_CREATE | IN_MOVED_TO)) {
      // Links to folders report without IN_ISDIR; they are followed too.
      for (const auto& path : paths)
        if ((raw.mask & IN_ISDIR) || folder_id(path)) watch_new_folder(path, out);
    }
  }

  void read_loop() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd waits[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (waits[1].revents) return;
      std::vector<std::expected<WatchEvent, std::string>> out;
      {
        std::lock_guard<std::mutex> hold(mutex);
        for (;;) {
          ssize_t n = ::read(inotify, buffer, sizeof buffer);
          if (n <= 0) break;
          for (char* at = buffer; at < buffer + n;) {
            const auto* raw = reinterpret_cast<const inotify_event*>(at);
            translate(*raw, out);
            at += sizeof(inotify_event) + raw->len;
          }
        }
      }
      for (auto& item : out) handler(std::move(item));
    }
  }
};

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecursiveWatcher::~RecursiveWatcher() = default;

std::expected<std::unique_ptr<RecursiveWatcher>, std::string> RecursiveWatcher::create(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify < 0) return std::unexpected(os_error_text(errno));
  impl->wake = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake < 0) return std::unexpected(os_error_text(errno));
  try {
    impl->reader = std::thread([raw = impl.get()] { raw->read_loop(); });
  } catch (const std::system_error& error) {
    return std::unexpected(os_error_text(error.code().value()));
  }
  return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(impl)));
}

std::expected<void, std::string> RecursiveWatcher::watch(std::string_view root) {
  // A NUL would cut the text short and watch another folder.
  if (root.find('\0') != std::string_view::npos) return std::unexpected(watch_error(EINVAL));
  std::string path = trimmed_root(root);
  std::lock_guard<std::mutex> hold(impl_->mutex);
  // The root itself must be watchable; only below it are unreadable folders passed over.
  int wd = ::inotify_add_watch(impl_->inotify, path.c_str(), watch_mask);
  if (wd < 0) return std::unexpected(watch_error(errno));
  impl_->roots.push_back(path);
  std::vector<FolderId> inside;
  auto added = impl_->add_tree(path, inside, nullptr);
  if (!added) return std::unexpected(watch_error(added.error()));
  return {};
}

}  // namespace lumra::platform
