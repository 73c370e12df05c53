/*
 * Fills the command table with the page's git commands. A handler reads its arguments from the
 * call, hands them to the matching git operation and turns the outcome into a JSON result, passing
 * an error text on as it is. Only discard screens its path lists first, since a path that names
 * the whole repository would wipe far more than the files picked.
 */
#include "git/commands.hpp"

#include <algorithm>
#include <filesystem>

#include "core/args.hpp"
#include "git/ops.hpp"
#include "git/status.hpp"

namespace lumra::git {
namespace {

namespace fs = std::filesystem;

// Whether `path`, taken in `repo`, names that folder or one that holds it: never
// one file of a status read, and git would restore or delete everything below it.
bool names_whole_repository(const std::string& repo, const std::string& path) {
  // Counts how deep the path stands below the repository, part by part. "src/.." goes to 1 and
  // back to 0, so it names the repository itself; "src/a" ends at 2 and does not. An empty path or
  // "." stays at 0 and counts as the whole repository too.
  std::size_t depth = 0;
  bool climbs = path.starts_with('/');
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = std::string_view(path).substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") ++depth;
    else if (depth > 0) --depth;
    else climbs = true;
  }
  if (!climbs) return depth == 0;
  // Absolute, or out through the repository folder: compare the real folders.
  std::error_code ignored;
  // Links and ".." are resolved as far as the path exists, so a detour is judged by where it
  // leads. A named path that cannot be resolved comes back empty, which the comparison below takes
  // as a match.
  fs::path top = fs::weakly_canonical(repo, ignored);
  fs::path named = fs::weakly_canonical(fs::path(repo) / path, ignored);
  // True when `named` is a leading run of the components of `top`. With /w/repo as the top, /w and
  // /w/repo match, while /w/repo/a and /w/re do not, because whole components are compared, not
  // characters.
  return std::mismatch(named.begin(), named.end(), top.begin(), top.end()).first == named.end();
}

// A list of paths none of which names the whole repository.
RecordReader<Paths> single_paths(const std::string& repo) {
  // The reader runs after this function has returned, so it holds its own copy of `repo`.
  return [repo](const Json& value) -> std::expected<Paths, std::string> {
    auto paths = read_texts(value);
    if (!paths) return paths;
    // One such path refuses the entire list, not just that entry.
    if (std::ranges::any_of(*paths, [&](const auto& path) { return names_whole_repository(repo, path); }))
      return std::unexpected(std::string("a path names the whole repository"));
    return paths;
  };
}

Result text(const Outcome<std::string>& said) {
  if (!said) return std::unexpected(said.error());
  return Json(*said);
}

template <class T>
Result record(const Outcome<T>& read) {
  if (!read) return std::unexpected(read.error());
  return to_json(*read);
}

}  // namespace

void bind_commands(CommandTable& table) {
  table.bind("git_status", [](Call& call) -> Result { return record(status(call.args.text("repo"))); });
  // Arguments go into locals first because C++ leaves the evaluation order of function arguments
  // open; this way they are read in the order written.
  table.bind("git_stage", [](Call& call) -> Result {
    auto repo = call.args.text("repo");
    auto paths = call.args.texts("paths");
    return nothing(stage(repo, paths));
  });
  table.bind("git_unstage", [](Call& call) -> Result {
    auto repo = call.args.text("repo");
    auto paths = call.args.texts("paths");
    return nothing(unstage(repo, paths));
  });
  table.bind("git_discard", [](Call& call) -> Result {
    auto repo = call.args.text("repo");
    auto tracked = call.args.record("tracked", single_paths(repo));
    auto untracked = call.args.record("untracked", single_paths(repo));
    return nothing(discard(repo, tracked, untracked));
  });
  table.bind("git_diff", [](Call& call) -> Result {
    auto repo = call.args.text("repo");
    auto path = call.args.text("path");
    auto staged = call.args.boolean("staged");
    auto untracked = call.args.boolean("untracked");
    return text(diff(repo, path, staged, untracked));
  });
  table.bind("git_diff_all", [](Call& call) -> Result {
    auto repo = call.args.text("repo");
    auto staged = call.args.boolean("staged");
    return text(diff_all(repo, staged));
  });
  table.bind("git_show", [](Call& call) -> Result {
    auto repo = call.args.text("repo");
    auto spec = call.args.text("spec");
    // A failed show gives an empty string, so this command has no error reply of its own.
    return Json(show(repo, spec));
  });
  table.bind("git_commit", [](Call& call) -> Result {
    auto repo = call.args.text("repo");
    auto message = call.args.text("message");
    auto amend = call.args.boolean("amend");
    return text(commit(repo, message, amend));
  });
  table.bind("git_log", [](Call& call) -> Result {
    auto repo = call.args.text("repo");
    auto count = call.args.u32("count");
    // As with show, a failed log is not told apart: it gives an empty list.
    return to_json(log(repo, count));
  });
  table.bind("git_branches", [](Call& call) -> Result { return record(branches(call.args.text("repo"))); });
  table.bind("git_checkout", [](Call& call) -> Result {
    auto repo = call.args.text("repo");
    auto name = call.args.text("name");
    auto create = call.args.boolean("create");
    return nothing(checkout(repo, name, create));
  });
  table.bind("git_push", [](Call& call) -> Result { return text(push(call.args.text("repo"))); });
  table.bind("git_pull", [](Call& call) -> Result { return text(pull(call.args.text("repo"))); });
  table.bind("git_fetch", [](Call& call) -> Result { return text(fetch(call.args.text("repo"))); });
  table.bind("git_init", [](Call& call) -> Result { return nothing(init(call.args.text("path"))); });
}

}  // namespace lumra::git
