#pragma once
// Running the `git` program. Every git child starts from `git_cmd` (shell.hpp);
// a read the program starts on its own (status, diffs, history, branches, an
// object) from `git_read_cmd`, which stops it once it has gone silent too long and
// switches off the repository's own filters. When the names of those cannot be
// read, the read fails as that read of the names did.
//
//   auto top = git::read_text(repo, {"rev-parse", "--show-toplevel"});   // text or error text
//   auto raw = git::read_bytes(top, {"status", "--porcelain=v2", "-z"});
//   auto made = git::run(repo, {"commit", "-q", "-m", message});        // a command: no limit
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

using shell::git_cmd;
using shell::git_read_cmd;

// The standard output as text (invalid UTF-8 replaced), not trimmed. A failure
// reads as git's trimmed standard error, else its trimmed standard output, else
// "git {args} failed"; a start failure as "git: " and the system's text.
Outcome<std::string> run(const platform::Command& child);
// The same for a command in `repo` (`git_cmd`) and for a read (`git_read_cmd`).
Outcome<std::string> run(const std::string& repo, const ArgList& args);
Outcome<std::string> read_text(const std::string& repo, const ArgList& args);

// For a read in `repo`, the standard output bytes unchanged. A failure reads as
// git's trimmed standard error, even when that is empty; a start failure as "git: "
// and the system's text. `settings` for this one read.
Outcome<std::string> read_bytes(const std::string& repo, const ArgList& args, const shell::GitSettings& settings = {});

// For a read in `repo`, the standard output as text whatever the exit status (a
// diff of two files exits 1 when they differ); a start failure reads as the
// system's text alone.
Outcome<std::string> read_output(const std::string& repo, const ArgList& args);

// A read stopped for going silent fails with "git {args} took too long: ...", which
// this tells from git's own failures.
std::string too_long_text(const ArgList& args);
bool took_too_long(const std::string& error);

// Standard output then standard error, decoded and run together, trimmed: the
// reply on exit status 0, the error text otherwise.
Outcome<std::string> sync(const platform::Command& child);

// Success when the run succeeded; its output is not needed.
Outcome<void> succeeded(const Outcome<std::string>& ran);

// git's own text for a branch name that would read as an option.
std::unexpected<std::string> not_a_branch_name(const std::string& name);

// A page path as a pathspec that names exactly that file: no wildcards, no magic.
// Error texts name it as the page sent it.
std::string literal(const std::string& path);

// The text without white space at either end, decoded as UTF-8 with replacement.
std::string trimmed_text(std::string_view bytes);

}  // namespace lumra::git
