/*
 * Moves this process's environment to a temporary folder and back. The constructor writes the git
 * configuration and login shell there, then notes each variable's old value in `saved_` before
 * changing it; the destructor replays that map. setup() hands the same settings and removals to a
 * bridge, and make_git_repo() relies on the identity written here unless git finds another.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <filesystem>

namespace lumra::test {
namespace {

// Variables that would point git elsewhere or let it ask for a password.
const char* const unwanted[] = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_ASKPASS", "SSH_ASKPASS",
                                "GIT_CONFIG_GLOBAL", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"};

}  // namespace

TempHome::TempHome(const std::string& search_path) {
  put_file(folder_ / ".gitconfig",
           "[user]\n\tname = Lumra Test\n\temail = test@example.invalid\n"
           "[init]\n\tdefaultBranch = main\n"
           "[protocol \"file\"]\n\tallow = always\n");
  put_script(folder_ / "login-shell", "export PATH=" + shell_quote(search_path) + "\nexec /bin/sh -c \"$2\"");
  set_ = {{"HOME", root()},
          {"XDG_DATA_HOME", data()},
          {"SHELL", folder_ / "login-shell"},
          {"GIT_CONFIG_NOSYSTEM", "1"}};
  // Must run before the variable changes. An unset variable is kept as nullopt, so the destructor
  // unsets it again instead of leaving it empty.
  auto keep = [this](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  };
  for (const auto& [name, value] : set_) {
    keep(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  for (const char* name : unwanted) {
    keep(name);
    ::unsetenv(name);
  }
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

BridgeSetup TempHome::setup() const {
  BridgeSetup setup;
  setup.env = set_;
  setup.remove.assign(std::begin(unwanted), std::end(unwanted));
  return setup;
}

void make_git_repo(const std::string& folder, const std::vector<std::string>& tracked) {
  std::filesystem::create_directories(folder);
  std::string script = "git init -q";
  for (const auto& file : tracked) {
    put_file(folder + "/" + file, "tracked\n");
    script += " && git add -- " + shell_quote(file);
  }
  // git refuses a commit with nothing staged, so an empty `tracked` gives a repository without any
  // commit.
  if (!tracked.empty()) script += " && git commit -q -m start";
  sh_in(folder, script);
}

}  // namespace lumra::test
