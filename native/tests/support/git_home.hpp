#pragma once
// A HOME of its own for git tests: an identity, "main" as the first branch, local
// submodules allowed, the system's git configuration ignored, and a login shell
// whose search path is `search_path`. While it lives, this process uses it (HOME,
// SHELL, GIT_CONFIG_NOSYSTEM; git's own steering variables removed); `setup()`
// gives the same to a bridge child.
//
//   GitHome home;                                   // before the first git child
//   sh_in(temp.path(), "git init -q repo");          // set-up; throws with git's words
#include <map>
#include <optional>
#include <string>

#include "support/bridge_runner.hpp"
#include "support/temp_folder.hpp"

namespace lumra::test {

class GitHome {
 public:
  explicit GitHome(const std::string& search_path = "/usr/bin:/bin");
  ~GitHome();
  GitHome(const GitHome&) = delete;
  GitHome& operator=(const GitHome&) = delete;

  const std::string& path() const { return home_.path(); }
  BridgeSetup setup() const;

 private:
  TempFolder home_;
  std::map<std::string, std::string> set_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs the /bin/sh script in `folder`: its standard output; throws with its
// standard error when it fails (test set-up only).
std::string sh_in(const std::string& folder, const std::string& script);

}  // namespace lumra::test
