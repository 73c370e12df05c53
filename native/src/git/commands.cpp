#include "git/commands.hpp"
#include "git/ops.hpp"
#include "git/status.hpp"

namespace lumra::git {
namespace {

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
    auto tracked = call.args.texts("tracked");
    auto untracked = call.args.texts("untracked");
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
