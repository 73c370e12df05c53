/*
 * Walks a folder tree depth first with a stack of frames instead of recursion. run() takes the
 * next entry of the top frame, shows it to the visitor and, when told to enter, lets descend()
 * open the folder and push() list it as a new frame. path_ is one shared text that the frames
 * index into, so it must always begin with the path of the top frame. Descriptors are given up
 * when too many are open, and folder_fd() opens such a folder again by name, checking its
 * identity.
 */
#include "platform/tree_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <cstdio>
#include <sstream>

#include "platform/files.hpp"

namespace lumra::platform {
namespace {

constexpr std::string_view virtual_types[] = {"proc", "sysfs", "devtmpfs"};

Fd duplicate(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

Fd open_below(int folder, const std::string& name) {
  return Fd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The type in the entry settles most cases without a system call. Links and unknown types need
// fstatat, which follows links here, so a link to a folder counts as a folder and a dangling one
// does not.
bool names_folder(int folder, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  struct stat info {};
  return ::fstatat(folder, entry.d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
}

// One folder on the current path: what is left of its entries, and maybe a descriptor.
struct Frame {
  FolderId id;
  std::size_t name_start = 0;  // its name in the path text
  std::size_t path_end = 0;
  Fd fd;
  std::string names;  // each entry's name followed by a NUL
  std::vector<bool> folders;
  std::size_t next_name = 0;
  std::size_t next_entry = 0;
  std::size_t folders_left = 0;
  bool unreachable = false;  // it could not be opened again

  bool done() const { return next_entry == folders.size(); }
};

class Walk {
 public:
  Walk(Fd root, TreeVisitor& visitor, const VirtualFileSystems& virtuals, std::size_t limit)
      : root_(std::move(root)), visitor_(visitor), virtuals_(virtuals), limit_(limit) {}

  bool run() {
    // The root frame gets a duplicate, so root_ stays open as the starting point for reopening
    // after that frame's descriptor is given up.
    push(duplicate(root_.get()));
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.done()) {
        pop();
        continue;
      }
      const std::string name(top.names.data() + top.next_name);
      // Steps over the name and its NUL: with "a" and "bc" stored, next_name goes 0, 2, 5.
      top.next_name += name.size() + 1;
      const bool is_folder = top.folders[top.next_entry++];
      if (is_folder) --top.folders_left;
      // Cuts off what the previous entry, or a whole subtree below it, left behind. In folder
      // "a/b" path_end is 3, so entry "c" starts at 4 and gives "a/b/c".
      path_.resize(top.path_end);
      if (!path_.empty()) path_ += '/';
      const std::size_t name_start = path_.size();
      path_ += name;
      TreeStep step = visitor_.entry({stack_.size() - 1, name, path_, is_folder});
      if (step == TreeStep::stop) break;
      if (is_folder && step == TreeStep::enter)
        descend(name, name_start);
      else if (top.folders_left == 0)
        release(top);
    }
    return !limited_;
  }

 private:
  // Each attempt to open a folder counts towards the limit, reopened ones included, whether or not
  // it succeeds. The parent's descriptor is needed only until the child is open, so it is released
  // here if no folder entries remain in the parent. The stack may move in push(), so no frame
  // reference is kept across it.
  void descend(const std::string& name, std::size_t name_start) {
    const std::size_t parent = stack_.size() - 1;
    Fd child;
    if (opened_ >= limit_) {
      limited_ = true;
    } else if (int base = folder_fd(parent); base >= 0) {
      child = open_below(base, name);
      ++opened_;
    }
    if (stack_[parent].folders_left == 0) release(stack_[parent]);
    if (child) push(std::move(child), name_start);
  }

  void push(Fd folder, std::size_t name_start = 0) {
    if (!folder) return;
    auto id = folder_id(folder.get());
    // Only folders on the current path are compared, so a folder reached by two separate paths is
    // walked twice, while a link back to an ancestor is refused.
    if (!id || virtuals_.holds(id->device) || on_path_.contains(*id)) return;
    const std::size_t depth = stack_.size();
    std::string_view name = std::string_view(path_).substr(depth == 0 ? path_.size() : name_start);
    if (!visitor_.enter({folder.get(), *id, depth, name, path_})) return;

    Frame frame;
    frame.id = *id;
    frame.name_start = depth == 0 ? 0 : name_start;
    frame.path_end = path_.size();
    // The listing gets its own duplicate because the original is still needed for names_folder and
    // perhaps for the frame. If the listing cannot be opened, the folder counts as empty.
    if (auto listing = Folder::adopt(duplicate(folder.get()))) {
      while (const dirent* entry = listing->next()) {
        frame.names.append(entry->d_name).push_back('\0');
        bool is_folder = names_folder(folder.get(), *entry);
        frame.folders.push_back(is_folder);
        frame.folders_left += is_folder;
      }
    }
    // A descriptor is kept only to open child folders; a folder without any is closed as this
    // function returns.
    if (frame.folders_left > 0) {
      frame.fd = std::move(folder);
      ++open_frames_;
    }
    on_path_.insert(*id);
    stack_.push_back(std::move(frame));
    keep_within_budget();
  }

  void pop() {
    release(stack_.back());
    on_path_.erase(stack_.back().id);
    stack_.pop_back();
    // Keeps the index within the stack, so that a new frame pushed at this depth can be evicted in
    // its turn.
    evict_from_ = std::min(evict_from_, stack_.size());
  }

  void release(Frame& frame) {
    if (!frame.fd) return;
    frame.fd.close();
    --open_frames_;
  }

  // Gives up the shallowest descriptors first, as the walk needs those last. With a budget of 16,
  // a seventeenth open frame closes the one nearest the root. The top frame is never evicted,
  // which folder_fd relies on when it returns the top frame's descriptor.
  void keep_within_budget() {
    while (open_frames_ > open_folder_budget && evict_from_ + 1 < stack_.size()) {
      release(stack_[evict_from_]);
      ++evict_from_;
    }
  }

  // The folder of stack_[index], opened again name by name from the nearest open
  // folder above it when its own descriptor was given up; -1 when it is gone or
  // is another folder now.
  int folder_fd(std::size_t index) {
    Frame& frame = stack_[index];
    if (frame.fd) return frame.fd.get();
    if (frame.unreachable) return -1;
    std::size_t from = index;
    while (from > 0 && !stack_[from - 1].fd) --from;
    Fd current = from == 0 ? duplicate(root_.get()) : duplicate(stack_[from - 1].fd.get());
    // The frame at from - 1 is open, so reopening starts with the name at from; with no open frame
    // it starts below root_, at index 1. If only frame 2 is open and index is 5, frames 3, 4 and 5
    // are opened in turn and only the last descriptor is kept.
    for (std::size_t at = from == 0 ? 1 : from; at <= index && current; ++at) {
      if (opened_ >= limit_) {
        limited_ = true;
        return -1;
      }
      const Frame& step = stack_[at];
      current = reopen_folder(current.get(), path_.substr(step.name_start, step.path_end - step.name_start).c_str(),
                              step.id, true);
      ++opened_;
    }
    if (!current) {
      frame.unreachable = true;
      return -1;
    }
    frame.fd = std::move(current);
    ++open_frames_;
    // This frame holds a descriptor again, so the eviction index must not lie above it.
    evict_from_ = std::min(evict_from_, index);
    keep_within_budget();
    return frame.fd.get();
  }

  Fd root_;
  TreeVisitor& visitor_;
  const VirtualFileSystems& virtuals_;
  std::size_t limit_;
  std::size_t opened_ = 0;
  bool limited_ = false;
  std::string path_;
  std::vector<Frame> stack_;
  std::set<FolderId> on_path_;
  std::size_t open_frames_ = 0;
  std::size_t evict_from_ = 0;  // frames below hold no descriptor
};

}  // namespace

std::optional<FolderId> folder_id(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return FolderId{info.st_dev, info.st_ino};
}

Fd reopen_folder(int base, const char* name, const FolderId& id, bool follow_links) {
  Fd folder(::openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
  // A folder replaced under the same name has another device or inode and is refused, as is one
  // that cannot be examined; the caller then gets an empty Fd.
  if (folder && folder_id(folder.get()) != id) folder.close();
  return folder;
}

VirtualFileSystems VirtualFileSystems::mounted() {
  VirtualFileSystems found;
  Fd table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!table) return found;
  auto text = read_bounded(table.get(), 1 << 22);
  if (!text) return found;
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the device, then the type after " - ".
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mount_id, parent_id, device;
    fields >> mount_id >> parent_id >> device;
    // The number of optional fields before the separator varies, so the type is found by the
    // separator and not by counting fields.
    auto separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream tail(line.substr(separator + 3));
    std::string type;
    tail >> type;
    if (std::find(std::begin(virtual_types), std::end(virtual_types), type) == std::end(virtual_types)) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(device.c_str(), "%u:%u", &major, &minor) == 2) found.devices_.push_back(makedev(major, minor));
  }
  return found;
}

bool VirtualFileSystems::holds(dev_t device) const {
  return std::find(devices_.begin(), devices_.end(), device) != devices_.end();
}

bool walk_tree(Fd root, TreeVisitor& visitor, const VirtualFileSystems& virtuals, std::size_t folder_limit) {
  if (!root) return true;
  return Walk(std::move(root), visitor, virtuals, folder_limit).run();
}

bool walk_tree(const std::string& root, TreeVisitor& visitor, const VirtualFileSystems& virtuals,
               std::size_t folder_limit) {
  // c_str() would end at the NUL and open a different folder, so such a path is treated as an
  // empty tree.
  if (root.find('\0') != std::string::npos) return true;
  return walk_tree(Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), visitor, virtuals, folder_limit);
}

}  // namespace lumra::platform
