#pragma once
// A throw-away HOME for this process and the bridges it starts: the settings'
// data folder, git's user configuration (an identity, "main" as the first
// branch, local submodules allowed, the system's configuration ignored) and a
// login shell whose search path is `search_path`, so tests never read or write
// the user's own and never wait for the user's own login shell.
//
//   TempHome home;                                      // before the first child program
//   sh_in(temp.path(), "git init -q repo");             // set-up; throws with git's words
//   auto run = run_bridge({{"git_status", ...}}, home.setup());
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "support/bridge_runner.hpp"
#include "support/temp_folder.hpp"

namespace lumra::test {

// While it lives, this process uses it: HOME, XDG_DATA_HOME (HOME/data), SHELL
// and GIT_CONFIG_NOSYSTEM set, git's own steering variables removed; the old
// values come back and the folder goes away at the end.
class TempHome {
 public:
  explicit TempHome(const std::string& search_path = "/usr/bin:/bin");
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& root() const { return folder_.path(); }
  const std::string& path() const { return folder_.path(); }
  std::string operator/(std::string_view relative) const { return folder_ / relative; }
  std::string data() const { return folder_ / "data"; }
  std::string settings_file() const { return data() + "/dev.lumra.ide/settings.json"; }
  // The variables it sets, for a child program (BridgeSetup::env).
  std::map<std::string, std::string> env() const { return set_; }
  // A bridge that runs as this process does now.
  BridgeSetup setup() const;

 private:
  TempFolder folder_;
  std::map<std::string, std::string> set_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A git repository at `folder` with `tracked` committed (a TempHome gives the identity).
void make_git_repo(const std::string& folder, const std::vector<std::string>& tracked);

// Sets the limit for silent git reads while it lives.
class ReadLimit {
 public:
  explicit ReadLimit(std::chrono::milliseconds limit) : saved_(shell::git_read_limit()) { shell::set_git_read_limit(limit); }
  ~ReadLimit() { shell::set_git_read_limit(saved_); }
  ReadLimit(const ReadLimit&) = delete;
  ReadLimit& operator=(const ReadLimit&) = delete;

 private:
  std::chrono::milliseconds saved_;
};

}  // namespace lumra::test
