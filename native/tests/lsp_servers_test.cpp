/*
 * Checks which language server is chosen for each language when none, one, several or broken ones
 * are installed. Each case clears the fake login, installs scripts under the servers' names and
 * compares all rows as one text. The servers really present on the machine add rows too, so the
 * expected texts include them.
 */
#include "lsp/servers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/lsp_login.hpp"

namespace lumra::lsp {
namespace {

using namespace std::chrono_literals;
using test::login;

// Keeps the order of the rows, so the comparison covers order as well. Each row ends in a space,
// which is why `system` does too.
std::string rows(const std::vector<Server>& found) {
  std::string text;
  for (const auto& row : found) text += row.language + "=" + row.program + " ";
  return text;
}

TEST(LspServers, TakeTheFirstInstalledCandidateOfEachLanguage) {
  // clangd and pylsp are installed on the machine; everything else is faked.
  const std::string system = "c=clangd cpp=clangd ";
  struct Case {
    std::vector<std::pair<std::string, std::string>> installed;  // name, script body
    std::string rows;
  } cases[] = {
      {{}, "python=pylsp " + system},
      {{{"pyright-langserver", "true"}}, "python=pyright-langserver " + system},
      {{{"basedpyright-langserver", "true"}}, "python=basedpyright-langserver " + system},
      {{{"basedpyright-langserver", "true"}, {"pyright-langserver", "true"}}, "python=pyright-langserver " + system},
      {{{"typescript-language-server", "true"}, {"gopls", "true"}},
       "typescript=typescript-language-server javascript=typescript-language-server python=pylsp go=gopls " + system},
      {{{"rust-analyzer", "[ \"$*\" = --version ] && exit 0; exit 1"}}, "rust=rust-analyzer python=pylsp " + system},
      {{{"rust-analyzer", "exit 3"}}, "python=pylsp " + system},
      {{{"rust-analyzer", "exec sleep 30"}}, "python=pylsp " + system},
  };
  // A rust-analyzer counts only if its `--version` run succeeds in time: exit code 3 and a 30 s
  // sleep against the 300 ms limit both leave no rust row.
  for (const auto& c : cases) {
    login().clear();
    for (const auto& [name, body] : c.installed) login().install(name, body);
    EXPECT_EQ(rows(servers(300ms)), c.rows) << (c.installed.empty() ? "" : c.installed[0].first);
  }
  // A folder of that name is no program.
  login().clear();
  std::filesystem::create_directories(login().bin + "/gopls");
  EXPECT_EQ(rows(servers(300ms)), "python=pylsp " + system);
}

}  // namespace
}  // namespace lumra::lsp
