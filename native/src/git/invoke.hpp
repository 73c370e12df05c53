#pragma once
// Running the `git` program. Every git child starts from `git_cmd`: the login
// search path, no agent variables, no file-system monitor, prompts off, optional
// locks off, English messages, standard input the null device, and a session of
// its own (no controlling terminal, so neither git nor ssh can ask for a password
// on the terminal we were started from).
//
//   auto top = git::run(repo, {"rev-parse", "--show-toplevel"});   // text or error text
//   auto raw = git::run_bytes(top, {"status", "--porcelain=v2", "-z"});
//   auto said = git::sync(git_cmd(repo).args({"fetch", "--all", "--prune"}));
#include <expected>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "shell/shell.hpp"

namespace lumra::git {

using ArgList = std::vector<std::string>;
template <class T>
using Outcome = std::expected<T, std::string>;

// The child description for git in `repo` (the folder text used unchanged), with
// `settings` for this child only.
platform::Command git_cmd(const std::string& repo, const shell::GitSettings& settings = {});

// The standard output as text (invalid UTF-8 replaced), not trimmed. A failure
// reads as git's trimmed standard error, else its trimmed standard output, else
// "git {args} failed"; a start failure as "git: " and the system's text.
Outcome<std::string> run(const std::string& repo, const ArgList& args);

// The standard output bytes unchanged. A failure reads as git's trimmed standard
// error, even when that is empty; a start failure as "git: " and the system's text.
Outcome<std::string> run_bytes(const std::string& repo, const ArgList& args);
// The same for a child made from `git_cmd`, its arguments appended.
Outcome<std::string> run_bytes(const platform::Command& child);

// Standard output then standard error, decoded and run together, trimmed: the
// reply on exit status 0, the error text otherwise.
Outcome<std::string> sync(const platform::Command& child);

// Success when the run succeeded; its output is not needed.
Outcome<void> succeeded(const Outcome<std::string>& ran);

// git's own text for a branch name that would read as an option.
std::unexpected<std::string> not_a_branch_name(const std::string& name);

// A page path as a pathspec that names exactly that file: no wildcards, no magic.
std::string literal(const std::string& path);

// The text without white space at either end, decoded as UTF-8 with replacement.
std::string trimmed_text(std::string_view bytes);

}  // namespace lumra::git
