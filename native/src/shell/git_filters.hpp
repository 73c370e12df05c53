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
// A checked-out submodule brings a configuration of its own, and git's status and
// diffs run a status inside it, with these settings in their environment: so the
// names of every submodule git would enter count too, nested ones among them. Those
// are the index's gitlinks (`git ls-files --stage`) whose folder holds a `.git`,
// read there with GIT_DIR=.git as git enters them (.gitmodules plays no part); more
// than 256 fail the read.
//
// Each repository's part is a bounded git read itself, and costs three children; it
// is kept per folder while the repository's `config`, `config.worktree`, `HEAD` (a
// conditional include may name a branch), `index`, the files its configuration
// includes and each gitlink's `.git` keep their stat data (size, times, inode).
#include <expected>
#include <string>

#include "shell/shell.hpp"

namespace lumra::shell {

std::expected<GitSettings, GitRun> own_filters_off(const std::string& repo);

}  // namespace lumra::shell
