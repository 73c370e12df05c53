#pragma once
// The user's login environment.
#include <string>

namespace lumra::shell {

// SHELL when set, valid UTF-8 and not empty, else "/bin/zsh"; read on every call.
std::string user_shell();

// The search path given to child programs; computed at most once per run.
const std::string& login_path();

}  // namespace lumra::shell
