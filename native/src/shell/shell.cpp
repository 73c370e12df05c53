#include "shell/shell.hpp"

#include <cstdlib>

#include "platform/utf8.hpp"

namespace lumra::shell {

std::string user_shell() {
  const char* value = std::getenv("SHELL");
  if (value && *value && lumra::platform::valid_utf8(value)) return value;
  return "/bin/zsh";
}

const std::string& login_path() {
  // Until the login-shell capture exists: the program's own search path.
  static const std::string path = [] {
    const char* value = std::getenv("PATH");
    return std::string(value ? value : "");
  }();
  return path;
}

}  // namespace lumra::shell
