/*
 * Lists a project's files, asking git first and walking the folders only when git gives no answer.
 * An empty list from git is still an answer and starts no walk. Either way temporary names are
 * left out and the limit counts only the paths kept.
 */
#include "fsops/walk.hpp"

#include <optional>
#include <string_view>

#include "fsops/paths.hpp"
#include "fsops/skipped_folders.hpp"
#include "platform/files.hpp"
#include "platform/tree_walk.hpp"
#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::fsops {
namespace {

// The plain walk's lister: files in pre-order, the skipped folders passed over.
class FileLister : public platform::TreeVisitor {
 public:
  // Holds the caller's list by reference, so the list has to outlive the lister.
  FileLister(std::vector<std::string>& list, std::size_t limit) : list_(list), limit_(limit) {}

  bool enter(const platform::TreeFolder&) override { return true; }

  platform::TreeStep entry(const platform::TreeEntry& entry) override {
    // Tested before the entry is looked at, so a limit of 0 lists nothing, and a full list ends
    // the whole walk at the next entry, even a folder.
    if (list_.size() >= limit_) return platform::TreeStep::stop;
    if (entry.is_folder) return is_not_walked(entry.name) ? platform::TreeStep::next : platform::TreeStep::enter;
    if (!platform::is_temporary_name(entry.name)) list_.push_back(page_path(entry.path));
    return platform::TreeStep::next;
  }

 private:
  std::vector<std::string>& list_;
  std::size_t limit_;
};

bool is_temporary_path(std::string_view path) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name;
  // "src/a.txt" gives "a.txt".
  return platform::is_temporary_name(path.substr(path.rfind('/') + 1));
}

// git's list of tracked and untracked, not ignored files; nothing when git fails
// or is stopped for going silent, or the repository's filters cannot be told.
std::optional<std::vector<std::string>> git_files(const std::string& root, std::size_t limit) {
  auto child = shell::git_read_cmd(root);
  if (!child) return std::nullopt;
  // With -z git ends each name with a NUL and does not quote it, so names with line breaks or
  // quotes come through whole.
  auto listed = child->args({"ls-files", "--cached", "--others", "--exclude-standard", "-z"}).output();
  if (!listed || listed->timed_out || !listed->status.success()) return std::nullopt;
  std::vector<std::string> list;
  std::string_view rest = listed->out;
  while (!rest.empty() && list.size() < limit) {
    auto end = rest.find('\0');
    auto piece = rest.substr(0, end);
    if (!piece.empty() && !is_temporary_path(piece)) list.push_back(platform::make_valid_utf8(piece));
    // A last piece without its NUL has been taken by now. Going on would add 1 to npos, remove
    // nothing and loop on the same piece.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return list;
}

}  // namespace

namespace walk_detail {

std::vector<std::string> visit(const std::string& root, std::size_t limit) {
  std::vector<std::string> list;
  FileLister lister(list, limit);
  platform::walk_tree(root, lister, platform::VirtualFileSystems::mounted());
  return list;
}

}  // namespace walk_detail

std::vector<std::string> walk(const std::string& root, std::size_t limit) {
  if (auto listed = git_files(root, limit)) return std::move(*listed);
  return walk_detail::visit(root, limit);
}

}  // namespace lumra::fsops
