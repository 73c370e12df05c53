/*
 * Points SHELL, PATH and HOME at a temporary folder, whose login shell sets the search path to
 * `bin` alone before it runs a command, so lookups through it meet the scripts that install()
 * writes.
 */
#include "support/lsp_login.hpp"

#include <stdlib.h>

#include <filesystem>

namespace lumra::test {

LoginFolder::LoginFolder() {
  std::filesystem::create_directories(bin);
  // The command line is taken from the second argument; the first is ignored.
  put_script(temp / "login-shell", "export PATH=" + shell_quote(bin) + "\n/bin/sh -c \"$2\"");
  setenv("SHELL", (temp / "login-shell").c_str(), 1);
  setenv("PATH", "/usr/bin:/bin", 1);
  setenv("HOME", (temp / "home").c_str(), 1);
}

void LoginFolder::install(const std::string& name, std::string_view body) {
  std::string fake = "exec /usr/bin/python3 -S " + shell_quote(LUMRA_SOURCE_DIR "/native/tests/lsp_fake_server.py") +
                     " \"$@\"";
  put_script(bin + "/" + name, body.empty() ? fake : std::string(body));
}

void LoginFolder::clear() {
  std::filesystem::remove_all(bin);
  std::filesystem::create_directories(bin);
}

LoginFolder& login() {
  static LoginFolder folder;
  return folder;
}

}  // namespace lumra::test
