#pragma once
// A throw-away HOME for this process: the settings' data folder and git's user
// configuration live in it, so tests never read or write the user's own.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace lumra::test {

// Sets HOME, XDG_DATA_HOME (HOME/data) and GIT_CONFIG_NOSYSTEM for this process,
// with a git identity and "main" as the first branch; the old values come back
// and the folder goes away at the end.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& root() const { return folder_.path(); }
  std::string operator/(std::string_view relative) const { return folder_ / relative; }
  std::string data() const { return folder_ / "data"; }
  std::string settings_file() const { return data() + "/dev.lumra.ide/settings.json"; }
  // HOME and XDG_DATA_HOME for a child program (BridgeSetup::env).
  std::map<std::string, std::string> env() const;

 private:
  TempFolder folder_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A git repository at `folder` with `tracked` committed (a TempHome gives the identity).
void make_git_repo(const std::string& folder, const std::vector<std::string>& tracked);

}  // namespace lumra::test
