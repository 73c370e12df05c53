/*
 * Changes the index and the work tree by building an argument list for each operation and running
 * git with it. Page paths follow "--" as literal pathspecs, so they act as neither options nor
 * patterns. An empty list means everything to stage and unstage, but nothing to discard.
 */
#include "git/ops.hpp"
#include "shell/shell.hpp"

namespace lumra::git {
namespace {

// `lead`, then "--" and every path as a literal pathspec.
ArgList with_paths(ArgList lead, const Paths& paths) {
  // Callers come here only with at least one path: "clean -f -d" without a pathspec would delete
  // untracked files throughout the folder.
  lead.push_back("--");
  for (const auto& path : paths) lead.push_back(literal(path));
  return lead;
}

// git prints this refusal on standard output, which text_of falls back to when standard error is
// empty.
bool refused_for_nothing_staged(const std::string& text) {
  for (const char* phrase : {"no changes added to commit", "nothing to commit", "nothing added to commit"})
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

// The subject a commit of `message` gets.
std::string first_line(const std::string& message) {
  // Trimmed before the cut, so leading blank lines do not give an empty subject: "\n\nFix
  // it\nMore" becomes "Fix it".
  auto text = shell::trim_white_space(message);
  return shell::trim_white_space(text.substr(0, text.find('\n')));
}

}  // namespace

Outcome<void> stage(const std::string& repo, const Paths& paths) {
  return succeeded(run(repo, paths.empty() ? ArgList{"add", "-A"} : with_paths({"add", "-A"}, paths)));
}

Outcome<void> unstage(const std::string& repo, const Paths& paths) {
  // HEAD names no commit in a fresh repository, so this check fails there.
  if (run(repo, {"rev-parse", "--verify", "HEAD"}))
    return succeeded(run(repo, paths.empty() ? ArgList{"reset", "-q"} : with_paths({"reset", "-q"}, paths)));
  // Without a commit there is nothing to reset to: only the index entries go.
  ArgList remove{"rm", "-r", "-q", "--cached"};
  // git rm insists on a pathspec; "." with -r covers every entry, and --cached leaves the files on
  // disk.
  if (paths.empty()) remove.push_back(".");
  return succeeded(run(repo, paths.empty() ? remove : with_paths(remove, paths)));
}

Outcome<void> discard(const std::string& repo, const Paths& tracked, const Paths& untracked) {
  // Restores from the index, so staged changes stay. A failure here returns before any untracked
  // file is deleted.
  if (!tracked.empty())
    if (auto restored = run(repo, with_paths({"checkout"}, tracked)); !restored) return std::unexpected(restored.error());
  if (untracked.empty()) return {};
  return succeeded(run(repo, with_paths({"clean", "-f", "-d", "-q"}, untracked)));
}

Outcome<std::string> commit(const std::string& repo, const std::string& message, bool amend) {
  if (shell::trim_white_space(message).empty()) return std::unexpected(std::string("The commit message is empty."));
  // The whitespace cleanup keeps message lines that start with "#", which the strip mode would
  // drop as comments.
  ArgList args{"commit", "-q", "--cleanup=whitespace", "-m", message};
  if (amend) args.push_back("--amend");
  if (auto made = run(repo, args); !made) {
    if (refused_for_nothing_staged(made.error()))
      return std::unexpected(std::string("Nothing is staged, so there is nothing to commit."));
    return std::unexpected(made.error());
  }
  // The commit exists now: a failed summary read must not read as a failed commit.
  auto summary = run(repo, {"log", "-1", "--no-show-signature", "--format=%h %s"});
  if (!summary) return first_line(message);
  return shell::trim_white_space(*summary);
}

Outcome<void> init(const std::string& folder) { return succeeded(run(folder, {"init", "-q"})); }

}  // namespace lumra::git
