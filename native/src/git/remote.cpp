#include "git/ops.hpp"
#include "shell/shell.hpp"

namespace lumra::git {

Outcome<std::string> fetch(const std::string& repo) { return sync(git_cmd(repo).args({"fetch", "--all", "--prune"})); }

Outcome<std::string> pull(const std::string& repo) {
  return sync(git_cmd(repo).args({"pull", "--no-rebase", "--no-edit"}));
}

Outcome<std::string> push(const std::string& repo) {
  auto branch = run(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return std::unexpected(branch.error());
  auto name = shell::trim_white_space(*branch);
  // The name goes to push as an argument of its own: "--force" must not become an option.
  if (name.starts_with('-')) return not_a_branch_name(name);
  bool has_upstream = run(repo, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"}).has_value();
  if (has_upstream) return sync(git_cmd(repo).args({"push", "--porcelain"}));
  return sync(git_cmd(repo).args({"push", "--porcelain", "-u", "origin", name}));
}

}  // namespace lumra::git
