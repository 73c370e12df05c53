/*
 * Gives git tests a home of their own by changing this process's environment for the lifetime of a
 * GitHome and putting it back in the destructor. Children started meanwhile, such as those of
 * sh_in, inherit it, and setup() hands the same changes to a bridge. Nested objects have to end in
 * reverse order, or an older state is restored too early.
 */
#include "support/git_home.hpp"

#include <cstdlib>
#include <stdexcept>

#include "platform/process.hpp"

namespace lumra::test {
namespace {

// Variables that would point git elsewhere or let it ask for a password.
const char* const unwanted[] = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_ASKPASS", "SSH_ASKPASS",
                                "GIT_CONFIG_GLOBAL", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"};

}  // namespace

GitHome::GitHome(const std::string& search_path) {
  put_file(home_ / ".gitconfig",
           "[user]\n\tname = Git Test\n\temail = git@example.invalid\n"
           "[init]\n\tdefaultBranch = main\n"
           "[protocol \"file\"]\n\tallow = always\n");
  // Called as a shell with an option and a command, the script ignores the option and runs "$2"
  // after setting the search path.
  put_script(home_ / "login-shell", "export PATH=" + shell_quote(search_path) + "\nexec /bin/sh -c \"$2\"");
  set_ = {{"HOME", home_.path()}, {"SHELL", home_ / "login-shell"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  auto keep = [this](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // Has to run before the variable is changed. An unset variable is stored as nullopt, so the
    // destructor removes it again and does not leave it set to an empty value.
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  };
  for (const auto& [name, value] : set_) {
    keep(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  for (const char* name : unwanted) {
    keep(name);
    unsetenv(name);
  }
}

GitHome::~GitHome() {
  for (const auto& [name, value] : saved_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

BridgeSetup GitHome::setup() const {
  BridgeSetup setup;
  setup.env = set_;
  setup.remove.assign(std::begin(unwanted), std::end(unwanted));
  return setup;
}

std::string sh_in(const std::string& folder, const std::string& script) {
  // -e stops at the first failing command, so a later success cannot hide a set-up step that went
  // wrong.
  auto ran = platform::Command("/bin/sh").args({"-ec", script}).cwd(folder).output();
  if (!ran) throw std::runtime_error("/bin/sh did not start: " + ran.error());
  if (!ran->status.success()) throw std::runtime_error("set-up failed: " + script + "\n" + ran->err);
  return ran->out;
}

}  // namespace lumra::test
