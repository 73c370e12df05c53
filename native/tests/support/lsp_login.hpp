#pragma once
// The language-server tests' own login search path. It is computed once per
// process: a fake login shell makes it start with a folder of our own, followed
// only by the system's folders, and the tests put their fake servers there.
//
//   login().clear();
//   login().install("gopls");                   // the fake server (lsp_fake_server.py)
//   login().install("rust-analyzer", "exit 3");  // a script with that body
#include <string>
#include <string_view>

#include "support/temp_folder.hpp"

namespace lumra::test {

struct LoginFolder {
  TempFolder temp;
  std::string bin = temp / "bin";
  LoginFolder();
  // `name` becomes the fake server, or a script with `body` when one is given.
  void install(const std::string& name, std::string_view body = "");
  void clear();
};

// The one of this process; its first use sets SHELL, PATH and HOME.
LoginFolder& login();

}  // namespace lumra::test
