#pragma once
// The user's login environment and the one way child programs are started.
//
// Every child program of the native side (git, gio, language servers, agent tools)
// starts through `command`: it gets PATH = `login_path()` and loses the inherited
// agent variables (names beginning CLAUDE, CODEX_SANDBOX or GROK_SESSION); the rest
// of our own environment passes unchanged (git through `git_cmd`, which builds on
// it). The result is a platform::Command: add arguments, a working folder,
// variables and streams, then run it:
//
//   auto child = shell::git_read_cmd(root);     // none when the repository's filters are unknown
//   if (!child) return ...;
//   auto listed = child->args({"ls-files", "-z", "--cached", "--others", "--exclude-standard"})
//                     .output();               // stdin null, stdout + stderr piped, waits
//   if (!listed) return std::unexpected(listed.error());   // "git" could not start
//   if (listed->timed_out || !listed->status.success()) ... listed->err ...
//   use(listed->out);
//
// A bare program name is looked up along the login search path (the child's PATH).
// `login_env` and `login_path` are computed once per run; the first call may wait
// for the login shell, and callers arriving meanwhile wait for the same result.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace lumra::shell {

using EnvPair = std::pair<std::string, std::string>;

// SHELL when set, valid UTF-8 and not empty, else "/bin/zsh"; read on every call.
std::string user_shell();

// The names of our own variables that start with CLAUDE, CODEX_SANDBOX or
// GROK_SESSION, in environment order; read afresh on every call.
std::vector<std::string> inherited_agent_vars();

// NUL-separated name=value entries; pieces without "=", with an empty name or a
// name holding a newline are dropped.
std::vector<EnvPair> parse_env(std::string_view text);

// How long the login environment may take in all (the capture and the search-path
// query together): a login shell that hangs must not freeze its callers.
inline constexpr std::chrono::seconds login_shell_limit{10};

// Runs `shell -lc` once and returns the environment its start-up files build (what
// follows the marker); empty when the shell cannot start, prints no marker or is
// still running after `limit` (it is then ended with everything it started).
std::vector<EnvPair> read_login_env(const std::string& shell,
                                    std::chrono::milliseconds limit = login_shell_limit);

// The login shell's environment, captured at most once per run.
const std::vector<EnvPair>& login_env();

// The search path given to child programs; computed at most once per run, never empty.
const std::string& login_path();
// Whether the login environment and search path are computed, so that asking for
// them now would not wait for the login shell.
bool login_environment_known();
// Runs `then` on a thread of its own once they are computed (std::system_error when
// that thread cannot start).
void after_login_environment(std::function<void()> then);

// The folder list of the search path: the login search path's segments, then our
// own PATH's, then the fixed folders, then the tools' folders under `home`; empty
// segments and repeated texts dropped, joined with ":".
std::string assemble_search_path(const std::optional<std::string>& login_search_path,
                                 const std::optional<std::string>& own_search_path,
                                 const std::optional<std::string>& home);

// The first regular file (links followed; execute permission not tested) named
// `name` along `search_path`; an absolute `name` stands for itself.
std::optional<std::string> which_in(std::string_view name, std::string_view search_path);
// The same along `login_path()`.
std::optional<std::string> which(std::string_view name);

// The text without Unicode white space at either end (program output, a login PATH).
std::string trim_white_space(std::string_view text);

// A child description with PATH = login_path() and the agent variables removed.
platform::Command command(std::string program);

// The one description of a git child: `command("git")` in `repo` (the folder text
// used unchanged) with terminal prompts off, optional locks off, English messages,
// standard input the null device and a session of its own (no controlling terminal,
// so neither git nor ssh can ask for a password on the terminal we were started
// from). It never starts a file-system monitor named by the repository's own
// configuration (a folder's .git/config is outside input); git's own child gits
// inherit that. `settings` (key, value) come after it, for this one child and the
// gits it starts. The caller appends the arguments.
using GitSettings = std::vector<std::pair<std::string, std::string>>;
platform::Command git_cmd(const std::string& repo, const GitSettings& settings = {});

// How a git child ended, by its arguments: its output, or why it could not start (or
// why what it printed could not be used).
struct GitRun {
  std::vector<std::string> args;
  std::expected<platform::Output, std::string> ran;
};

// `git_cmd` for a read the program starts on its own (status, the project list,
// diffs, history, branches, an object): stopped once it has written nothing for
// `git_read_limit()`, and at the program's exit or crash, and run with every filter
// driver that the repository's own configuration, or a checked-out submodule's, names
// switched off (git_filters.hpp), after `settings`. When those names cannot be read,
// there is no child: the error is how the read of the names went (it failed, could
// not start, went silent too long or found more submodules than it may enter).
// Commands the user starts use `git_cmd` and run to their end, filters and all.
std::expected<platform::Command, GitRun> git_read_cmd(const std::string& repo, const GitSettings& settings = {});

// 30 s unless set otherwise (tests set a short one).
std::chrono::milliseconds git_read_limit();
void set_git_read_limit(std::chrono::milliseconds limit);

}  // namespace lumra::shell
