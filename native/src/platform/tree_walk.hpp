#pragma once
// A depth-first walk over a folder tree, in pre-order, with an explicit stack.
// Any depth works: each folder's entries are read whole and the folder closed
// again, so memory grows with the depth (and the width of the folders on the
// current path) and only a few folders are open at a time. Folder links are
// followed; a folder already on the current path (a link loop) is never entered
// again, nor is a folder on a virtual file system (proc, sysfs, devtmpfs). After
// `folder_limit` folder openings the walk enters no more folders, which bounds
// any fan-out of links.
//
//   struct Files : platform::TreeVisitor {
//     bool enter(const platform::TreeFolder&) override { return true; }
//     platform::TreeStep entry(const platform::TreeEntry& entry) override {
//       if (entry.is_folder) return platform::TreeStep::enter;
//       found.emplace_back(entry.path);
//       return platform::TreeStep::next;
//     }
//     std::vector<std::string> found;
//   } files;
//   platform::walk_tree(root, files, platform::VirtualFileSystems::mounted());
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"

namespace lumra::platform {

inline constexpr std::size_t tree_folder_limit = 100'000;

struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FolderId&) const = default;
};

// Folders a deep walk keeps open on its current path at most; the others are
// opened again by name from the nearest open one above when they are needed.
inline constexpr std::size_t open_folder_budget = 16;

// The open folder's identity; nothing when it cannot be examined.
std::optional<FolderId> folder_id(int fd);
// The folder `name` below the open folder `base`, opened again for a walk that
// gave it up, when it is still the folder `id`; a link is followed only when asked.
Fd reopen_folder(int base, const char* name, const FolderId& id, bool follow_links);

// The devices that the mounted virtual file systems live on.
class VirtualFileSystems {
 public:
  // From /proc/self/mountinfo; none when it cannot be read.
  static VirtualFileSystems mounted();
  bool holds(dev_t device) const;

 private:
  std::vector<dev_t> devices_;
};

struct TreeFolder {
  int fd;                 // open on the folder while `enter` runs
  FolderId id;
  std::size_t depth;      // 0 for the root
  std::string_view name;  // "" for the root
  std::string_view path;  // below the root: "" for the root, else "a/b"
};

struct TreeEntry {
  std::size_t depth;      // of the folder the entry is in
  std::string_view name;
  std::string_view path;  // below the root, the name included
  bool is_folder;         // links followed
};

enum class TreeStep { next, enter, stop };

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // A folder about to be listed; false leaves it out (neither listed nor left).
  virtual bool enter(const TreeFolder& folder) = 0;
  // Each entry of the folder entered last, in the system's order. `enter` on a
  // folder entry walks that folder before the next entry.
  virtual TreeStep entry(const TreeEntry& entry) = 0;
};

// Walks the tree below the open folder `root`. False when the folder limit cut it short.
bool walk_tree(Fd root, TreeVisitor& visitor, const VirtualFileSystems& virtuals,
               std::size_t folder_limit = tree_folder_limit);
// The same from a path; a root that cannot be opened is an empty tree.
bool walk_tree(const std::string& root, TreeVisitor& visitor, const VirtualFileSystems& virtuals,
               std::size_t folder_limit = tree_folder_limit);

}  // namespace lumra::platform
