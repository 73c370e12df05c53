#pragma once
// The filter drivers a repository's own configuration names, switched off for the
// git reads the program starts on its own: a folder's .git/config is outside input,
// and git runs a clean filter (any shell command) as soon as a status or a diff
// hashes a changed file.
//
//   auto off = shell::own_filters_off(repo);   // settings for git_cmd, or how the read of the names went
//
// The names are those of the scopes "local" and "worktree" (files they include come
// as "local") in `git config -z --show-scope --show-origin --get-regexp`: a name runs
// from "filter." to the key's last dot. Each gets its clean, smudge and process
// command emptied (git then runs no filter) and `required` false (else the empty
// filter would fail the read). Filters only the user's global or system
// configuration names are left as they are.
//
// The read of the names is a bounded git read itself, and costs two children; the
// names are kept per repository folder while the repository's `config`,
// `config.worktree` and `HEAD` (a conditional include may name a branch) and the
// files they include keep their stat data (size, times, inode).
#include <expected>
#include <string>

#include "shell/shell.hpp"

namespace lumra::shell {

std::expected<GitSettings, GitRun> own_filters_off(const std::string& repo);

}  // namespace lumra::shell
