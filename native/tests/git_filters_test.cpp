// The filter drivers a repository's own configuration names never run in the git
// reads the program starts on its own, against real git: each filter of the
// fixture is a script that notes its name in a file when it runs.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fsops/walk.hpp"
#include "git/ops.hpp"
#include "git/status.hpp"
#include "shell/shell.hpp"
#include "support/temp_home.hpp"

namespace lumra::test {
namespace {

using Names = std::set<std::string>;

class GitFilters : public testing::Test {
 protected:
  void SetUp() override {
    put_script(temp_ / "record", "printf '%s\\n' \"$1\" >> " + shell_quote(temp_ / "ran") + "\nexec cat");
    // Only the user's own configuration names "glob"; "both" is named there and in the repository.
    put_file(home_ / ".gitconfig", file_bytes(home_ / ".gitconfig") + "[filter \"glob\"]\n\tclean = " + filter("glob") +
                                       "\n[filter \"both\"]\n\tclean = " + filter("both") + "\n");
    make_git_repo(repo_, {"notes.txt", "notes.md", "data.cfg", "global.g", "both.b"});
    put_file(repo_ + "/.gitattributes",
             "*.txt filter=evil\n*.md filter=proc\n*.cfg filter=a.b.c\n*.g filter=glob\n*.b filter=both\n");
    append(repo_ + "/.git/config", "[filter \"evil\"]\n\tclean = " + filter("evil") + "\n\trequired = true\n" +
                                       "[filter \"proc\"]\n\tprocess = " + filter("proc") + "\n" +
                                       "[filter \"a.b.c\"]\n\tclean = " + filter("a.b.c") + "\n" +
                                       "[filter \"both\"]\n\tsmudge = " + filter("both, the repository") + "\n");
    for (const char* file : {"notes.txt", "notes.md", "data.cfg", "global.g", "both.b"}) append(repo_ + "/" + file, "changed\n");
    put_file(repo_ + "/new.txt", "new\n");
  }

  std::string filter(const std::string& name) const { return shell_quote(temp_ / "record") + " " + shell_quote(name); }

  static void append(const std::string& path, const std::string& text) { put_file(path, file_bytes(path) + text); }

  // The filters that ran since the last call.
  Names ran() {
    Names names;
    std::istringstream lines(file_bytes(temp_ / "ran"));
    for (std::string line; std::getline(lines, line);) names.insert(line);
    put_file(temp_ / "ran", "");
    return names;
  }

  TempHome home_;
  TempFolder temp_;
  const std::string repo_ = temp_ / "repo";
};

// The filter names a read of `repo` switches off, each with all four of its
// settings, from the child's environment.
Names switched_off(const std::string& repo) {
  auto child = shell::git_read_cmd(repo);
  if (!child) throw std::runtime_error("no read: " + child.error().args.front());
  std::map<std::string, std::string> entries;
  for (const auto& entry : child->environment()) {
    auto equals = entry.find('=');
    entries[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  std::map<std::string, std::map<std::string, std::string>> settings;
  for (int at = 0; at < std::stoi(entries["GIT_CONFIG_COUNT"]); ++at) {
    const std::string key = entries["GIT_CONFIG_KEY_" + std::to_string(at)];
    if (!key.starts_with("filter.")) continue;
    auto last = key.rfind('.');
    settings[key.substr(7, last - 7)][key.substr(last + 1)] = entries["GIT_CONFIG_VALUE_" + std::to_string(at)];
  }
  const std::map<std::string, std::string> off = {{"clean", ""}, {"smudge", ""}, {"process", ""}, {"required", "false"}};
  Names names;
  for (const auto& [name, set] : settings) {
    EXPECT_EQ(set, off) << name;
    names.insert(name);
  }
  return names;
}

TEST_F(GitFilters, AutomaticReadsRunNoFilterTheRepositoryNamesWhileTheUsersOwnRun) {
  std::string why;
  auto failed = [&why](const auto& outcome) {
    why = outcome ? "" : outcome.error();
    return !outcome;
  };
  // The user's own "glob" runs where git hashes the whole work tree.
  struct Read {
    std::string name;
    std::function<bool()> failed;
    Names runs = {};
  };
  const std::vector<Read> reads = {
      {"status", [&] {
         auto status = git::status(repo_);
         if (failed(status)) return true;
         // The counts come from the files as they are, the filter required or not.
         auto notes = std::find_if(status->entries.begin(), status->entries.end(),
                                   [](const auto& entry) { return entry.path == "notes.txt"; });
         return notes == status->entries.end() || notes->work_add != 1;
       }, {"glob"}},
      {"diff", [&] { return failed(git::diff(repo_, "notes.txt", false, false)); }},
      {"staged diff", [&] { return failed(git::diff(repo_, "notes.txt", true, false)); }},
      {"untracked diff", [&] { return failed(git::diff(repo_, "new.txt", false, true)); }},
      {"diff all", [&] { return failed(git::diff_all(repo_, false)); }, {"glob"}},
      {"history", [&] { return git::log(repo_, 30).size() != 1; }},
      {"show", [&] { return git::show(repo_, "HEAD:notes.txt") != "tracked\n" || git::show(repo_, "HEAD").empty(); }},
      {"branches", [&] { return failed(git::branches(repo_)); }},
      {"file list", [&] { return fsops::walk(repo_, 100).size() != 7; }},
  };
  for (const auto& read : reads) {
    EXPECT_FALSE(read.failed()) << read.name << ": " << why;
    EXPECT_EQ(ran(), read.runs) << read.name;
  }
  // What the user starts runs them all, as in a terminal: the fixture's filters are live.
  ASSERT_TRUE(git::run(repo_, {"diff", "--numstat"}));
  EXPECT_EQ(ran(), (Names{"evil", "proc", "a.b.c", "glob", "both"}));
  ASSERT_TRUE(git::stage(repo_, {"notes.txt"}));
  EXPECT_EQ(ran(), Names{"evil"});
}

// A name runs from "filter." to the key's last dot, keeps its case and may hold
// spaces, dots and quotes; files the configuration includes are the repository's too.
TEST_F(GitFilters, EveryNameOfTheRepositorysOwnConfigurationIsSwitchedOffWhole) {
  append(repo_ + "/.git/config", "[filter \"a b.c\"]\n\tclean = x\n[filter \"Mixed\\\"Q\"]\n\trequired\n"
                                 "[filter \"\"]\n\tclean = x\n[filter]\n\tclean = x\n"
                                 "[include]\n\tpath = more.inc\n[includeIf \"gitdir:" + repo_ + "/\"]\n\tpath = ../../if.inc\n");
  put_file(repo_ + "/.git/more.inc", "[filter \"included\"]\n\tsmudge = x\n");
  put_file(temp_ / "if.inc", "[filter \"beside\"]\n\tprocess = x\n");
  EXPECT_EQ(switched_off(repo_),
            (Names{"", "Mixed\"Q", "a b.c", "a.b.c", "beside", "both", "evil", "included", "proc"}));
  EXPECT_EQ(switched_off(repo_ + "/.git"), switched_off(repo_));
  // Outside a repository nothing is the folder's own.
  EXPECT_EQ(switched_off(temp_.path()), Names{});
}

// The names are kept while the files they come from stay as they were: a change to
// any of them, or one that appears, is read again.
TEST_F(GitFilters, AChangedConfigurationIsReadAgain) {
  struct Row {
    std::string change;
    std::string set_up;   // before the first read
    std::string script;   // in the repository, after it
  };
  const std::vector<Row> rows = {
      {"config", "", "git config filter.late.clean x"},
      {"an included file", "git config include.path inc && : > .git/inc", "printf '[filter \"late\"]\\nclean=x\\n' > .git/inc"},
      {"an included file that appears", "git config include.path inc",
       "printf '[filter \"late\"]\\nclean=x\\n' > .git/inc"},
      {"an include of an include", "git config include.path inc && printf '[include]\\npath=inner\\n' > .git/inc",
       "printf '[filter \"late\"]\\nclean=x\\n' > .git/inner"},
      {"config.worktree that appears", "git config extensions.worktreeConfig true",
       "printf '[filter \"late\"]\\nclean=x\\n' > .git/config.worktree"},
      {"a branch that an include names", "git config includeIf.onbranch:other-branch.path inc && printf '[filter \"late\"]\\nclean=x\\n' > .git/inc",
       "git checkout -q -b other-branch"},
  };
  for (const auto& row : rows) {
    TempFolder folder;
    const std::string repo = folder / "repo";
    make_git_repo(repo, {"a.txt"});
    if (!row.set_up.empty()) sh_in(repo, row.set_up);
    EXPECT_EQ(switched_off(repo), Names{}) << row.change;
    EXPECT_EQ(switched_off(repo), Names{}) << row.change;
    sh_in(repo, row.script);
    EXPECT_EQ(switched_off(repo), Names{"late"}) << row.change;
  }
}

}  // namespace
}  // namespace lumra::test
