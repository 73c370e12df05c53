#include "support/temp_home.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace lumra::test {

TempHome::TempHome() {
  const std::pair<const char*, std::string> set[] = {
      {"HOME", root()}, {"XDG_DATA_HOME", data()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  for (const auto& [name, value] : set) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  put_file(folder_ / ".gitconfig",
           "[user]\n\tname = Lumra Test\n\temail = test@example.invalid\n[init]\n\tdefaultBranch = main\n");
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
}

std::map<std::string, std::string> TempHome::env() const { return {{"HOME", root()}, {"XDG_DATA_HOME", data()}}; }

void make_git_repo(const std::string& folder, const std::vector<std::string>& tracked) {
  std::filesystem::create_directories(folder);
  std::string line = "cd " + shell_quote(folder) + " && git init -q";
  for (const auto& file : tracked) {
    put_file(folder + "/" + file, "tracked\n");
    line += " && git add -- " + shell_quote(file);
  }
  if (!tracked.empty()) line += " && git commit -q -m start";
  if (run_shell(line).status != 0) throw std::runtime_error("git set-up failed in " + folder);
}

}  // namespace lumra::test
