#include "platform/watcher.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/fd.hpp"
#include "platform/os_error.hpp"
#include "platform/thread.hpp"
#include "platform/tree_walk.hpp"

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

Fd open_folder(int base, const char* name) { return Fd(::openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// Beyond the system's path length only opening the folder can tell.
bool may_be_folder(const std::string& path) {
  struct stat info {};
  return path.size() >= PATH_MAX || (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
}

// One watched folder. The tree of names holds every path once, so memory stays
// linear in the number of folders however deep they lie.
struct Node {
  int wd;
  Node* parent;      // null for a root
  std::string name;  // a root's whole path text
  std::map<std::string, Node*, std::less<>> children;
};

// A root that watch() took, its tree still to be watched.
struct QueuedRoot {
  std::string path;
  int wd;
};

void log_line(const std::string& text) { (void)write_all(STDERR_FILENO, "[watch] " + text + "\n"); }

}  // namespace

struct RecursiveWatcher::Impl {
  Fd inotify;
  Fd wake;
  Handler handler;
  BeforeSetUp before_set_up;
  std::stop_source stop;
  std::thread reader;
  VirtualFileSystems virtuals = VirtualFileSystems::mounted();

  std::mutex mutex;
  std::vector<QueuedRoot> queued;  // behind the mutex

  // The rest belongs to the reader's thread alone. Each folder is watched once
  // (inotify watches an inode, whatever the path), under the path it was first
  // reached by.
  std::unordered_map<int, std::unique_ptr<Node>> nodes;
  bool warned = false;

  ~Impl() {
    if (reader.joinable()) {
      stop.request_stop();
      wake_up();
      reader.join();
    }
  }

  void wake_up() {
    std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  std::string path_of(const Node* node) const {
    std::vector<const Node*> chain;
    for (; node; node = node->parent) chain.push_back(node);
    std::string path = chain.back()->name;
    for (auto at = chain.rbegin() + 1; at != chain.rend(); ++at) path = join(path, (*at)->name);
    return path;
  }

  // The node's folder, by its path or, beyond the system's path length, name by
  // name from its root.
  Fd open_node(const Node* node) const {
    std::string path = path_of(node);
    if (path.size() < PATH_MAX) return open_folder(AT_FDCWD, path.c_str());
    std::vector<const Node*> chain;
    for (; node; node = node->parent) chain.push_back(node);
    Fd folder = open_folder(AT_FDCWD, chain.back()->name.c_str());
    for (auto at = chain.rbegin() + 1; at != chain.rend() && folder; ++at)
      folder = open_folder(folder.get(), (*at)->name.c_str());
    return folder;
  }

  Node* attach(int wd, Node* parent, std::string name) {
    if (parent) {
      // The same name on a folder made again before its removal was read.
      if (auto old = parent->children.find(name); old != parent->children.end()) forget(old->second);
    }
    auto node = std::make_unique<Node>(Node{wd, parent, std::move(name), {}});
    Node* made = node.get();
    nodes[wd] = std::move(node);
    if (parent) parent->children[made->name] = made;
    return made;
  }

  // The node and everything below it, with their watches.
  void forget(Node* node) {
    if (node->parent) node->parent->children.erase(node->name);
    std::vector<Node*> pending{node};
    while (!pending.empty()) {
      Node* next = pending.back();
      pending.pop_back();
      for (const auto& entry : next->children) pending.push_back(entry.second);
      ::inotify_rm_watch(inotify.get(), next->wd);
      nodes.erase(next->wd);
    }
  }

  int add_watch(int folder, const std::string& path) {
    std::string self = "/proc/self/fd/" + std::to_string(folder);
    int wd = ::inotify_add_watch(inotify.get(), self.c_str(), watch_mask);
    if (wd < 0 && errno == ENOENT) wd = ::inotify_add_watch(inotify.get(), path.c_str(), watch_mask);
    return wd;
  }

  void warn_once(const std::string& root) {
    if (std::exchange(warned, true)) return;
    log_line(root + ": more than " + std::to_string(tree_folder_limit) + " folders, the rest is not watched");
  }

  // Watches a tree of folders, each not watched yet; see add_tree.
  class Adder : public TreeVisitor {
   public:
    Adder(Impl& impl, Node* parent, std::string name, std::string base, std::vector<WatchEvent>* found)
        : impl_(impl), parent_(parent), name_(std::move(name)), base_(std::move(base)), found_(found) {}

    bool enter(const TreeFolder& folder) override {
      if (error_ || impl_.stop.stop_requested()) return false;
      int wd = folder.depth == 0 && root_wd_ >= 0 ? root_wd_ : impl_.add_watch(folder.fd, path_of(folder.path));
      if (wd < 0) {
        if (errno == ENOSPC) error_ = ENOSPC;
        return false;
      }
      Node* node = nullptr;
      if (folder.depth == 0 && root_wd_ >= 0) {
        node = impl_.nodes.at(wd).get();
      } else {
        if (impl_.nodes.contains(wd)) return false;
        Node* above = folder.depth == 0 ? parent_ : chain_[folder.depth - 1];
        node = impl_.attach(wd, above, folder.depth == 0 ? name_ : std::string(folder.name));
      }
      chain_.resize(folder.depth);
      chain_.push_back(node);
      return true;
    }

    TreeStep entry(const TreeEntry& entry) override {
      if (error_ || impl_.stop.stop_requested()) return TreeStep::stop;
      if (found_) found_->push_back({WatchEvent::Kind::created, entry.is_folder, {path_of(entry.path)}});
      return entry.is_folder ? TreeStep::enter : TreeStep::next;
    }

    // The root is watched already as this descriptor.
    void root_watched_as(int wd) { root_wd_ = wd; }
    int error() const { return error_; }

   private:
    std::string path_of(std::string_view below) const { return below.empty() ? base_ : join(base_, below); }

    Impl& impl_;
    Node* parent_;
    std::string name_;
    std::string base_;
    std::vector<WatchEvent>* found_;
    std::vector<Node*> chain_;
    int root_wd_ = -1;
    int error_ = 0;
  };

  // Watches the open folder and every folder below it not watched yet, within the
  // folder limit, unless the watcher is stopping. Only the system's limit on
  // watches ends it with an error.
  std::expected<void, int> add_tree(Fd folder, Adder& adder, const std::string& root) {
    std::size_t room = tree_folder_limit > nodes.size() ? tree_folder_limit - nodes.size() : 0;
    if (!walk_tree(std::move(folder), adder, virtuals, room)) warn_once(root);
    if (adder.error()) return std::unexpected(adder.error());
    return {};
  }

  // A folder (or a link to one) appeared: watch it and report what it already holds.
  void watch_new_folder(Node* parent, std::string_view name, const std::string& path,
                        std::vector<std::expected<WatchEvent, std::string>>& out) {
    Fd above = open_node(parent);
    if (!above) return;
    Fd folder = open_folder(above.get(), std::string(name).c_str());
    if (!folder) return;
    std::vector<WatchEvent> found;
    Adder adder(*this, parent, std::string(name), path, &found);
    auto added = add_tree(std::move(folder), adder, path);
    for (auto& event : found) out.emplace_back(std::move(event));
    if (!added) out.emplace_back(std::unexpected("cannot watch " + path + ": " + watch_error(added.error())));
  }

  void translate(const inotify_event& raw, std::vector<std::expected<WatchEvent, std::string>>& out) {
    if (raw.mask & IN_Q_OVERFLOW) {
      out.emplace_back(WatchEvent{WatchEvent::Kind::queue_overflow, false, {}});
      return;
    }
    auto found = nodes.find(raw.wd);
    if (found == nodes.end()) return;
    Node* node = found->second.get();
    if (raw.mask & IN_IGNORED) {
      forget(node);
      return;
    }
    std::string_view name = raw.len ? std::string_view(raw.name) : std::string_view();
    std::string folder = path_of(node);
    std::string path = name.empty() ? folder : join(folder, name);
    out.emplace_back(WatchEvent{kind_of(raw.mask), (raw.mask & IN_ISDIR) != 0, {path}});
    if (name.empty()) return;
    if (raw.mask & (IN_DELETE | IN_MOVED_FROM)) {
      if (auto child = node->children.find(name); child != node->children.end()) forget(child->second);
    } else if (raw.mask & (IN_CREATE | IN_MOVED_TO)) {
      // Links to folders report without IN_ISDIR; they are followed too.
      if ((raw.mask & IN_ISDIR) || may_be_folder(path)) watch_new_folder(node, name, path, out);
    }
  }

  // The tree below a root that watch() took. Changes in it are reported only
  // after set_up: those made meanwhile may have been missed, as the event says.
  void set_up(const QueuedRoot& root) {
    if (before_set_up) before_set_up(stop.get_token());
    if (stop.stop_requested()) return;
    if (!nodes.contains(root.wd)) attach(root.wd, nullptr, root.path);
    Adder adder(*this, nullptr, root.path, root.path, nullptr);
    adder.root_watched_as(root.wd);
    auto added = add_tree(open_folder(AT_FDCWD, root.path.c_str()), adder, root.path);
    if (stop.stop_requested()) return;
    if (!added) log_line(root.path + ": " + watch_error(added.error()) + ", the rest is not watched");
    handler(WatchEvent{WatchEvent::Kind::set_up, false, {}});
  }

  std::vector<QueuedRoot> take_queued() {
    std::uint64_t count = 0;
    (void)!::read(wake.get(), &count, sizeof count);
    std::lock_guard<std::mutex> hold(mutex);
    return std::exchange(queued, {});
  }

  void read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    std::vector<std::expected<WatchEvent, std::string>> out;
    for (;;) {
      ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* at = buffer; at < buffer + n;) {
        const auto* raw = reinterpret_cast<const inotify_event*>(at);
        translate(*raw, out);
        at += sizeof(inotify_event) + raw->len;
      }
    }
    for (auto& item : out) handler(std::move(item));
  }

  void read_loop() {
    pollfd waits[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (stop.stop_requested()) return;
      // Roots first, so that their events find their folders known.
      if (waits[1].revents)
        for (const auto& root : take_queued()) {
          set_up(root);
          if (stop.stop_requested()) return;
        }
      read_events();
    }
  }
};

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecursiveWatcher::~RecursiveWatcher() = default;

std::expected<std::unique_ptr<RecursiveWatcher>, std::string> RecursiveWatcher::create(Handler handler,
                                                                                       BeforeSetUp before_set_up) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->before_set_up = std::move(before_set_up);
  impl->inotify = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->inotify) return os_failure(errno);
  impl->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake) return os_failure(errno);
  try {
    impl->reader = start_thread([raw = impl.get()] { raw->read_loop(); });
  } catch (const std::system_error& error) {
    return os_failure(error.code().value());
  }
  return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(impl)));
}

std::expected<void, std::string> RecursiveWatcher::watch(std::string_view root) {
  // A NUL would cut the text short and watch another folder.
  if (root.find('\0') != std::string_view::npos) return std::unexpected(watch_error(EINVAL));
  std::string path = trimmed_root(root);
  // The root itself must be watchable; only below it are unreadable folders passed over.
  int wd = ::inotify_add_watch(impl_->inotify.get(), path.c_str(), watch_mask);
  if (wd < 0) return std::unexpected(watch_error(errno));
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    impl_->queued.push_back({std::move(path), wd});
  }
  impl_->wake_up();
  return {};
}

}  // namespace lumra::platform
