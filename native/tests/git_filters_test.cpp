// The filter drivers a repository's own configuration names never run in the git
// reads the program starts on its own, against real git: each filter of the
// fixture is a script that notes its name in a file when it runs.
#include <algorithm>
#include <chrono>
#include <filesystem>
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

// Each filter of a fixture is the script "record", which notes its name in "ran".
class RecordedFilters : public testing::Test {
 protected:
  RecordedFilters() { put_script(temp_ / "record", "printf '%s\\n' \"$1\" >> " + shell_quote(temp_ / "ran") + "\nexec cat"); }

  std::string filter(const std::string& name) const { return shell_quote(temp_ / "record") + " " + shell_quote(name); }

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
};

class GitFilters : public RecordedFilters {
 protected:
  void SetUp() override {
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

  static void append(const std::string& path, const std::string& text) { put_file(path, file_bytes(path) + text); }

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

// A change to what the names come from, made after a first read.
struct Change {
  std::string change;
  std::string set_up;  // before the first read
  std::string script;  // in the repository, after it
};

// Each change, in a repository that `make` puts in a new folder, adds the name
// "late" to what two reads before it found.
void expect_read_again(const std::vector<Change>& changes, const std::function<std::string(const std::string&)>& make) {
  for (const auto& row : changes) {
    TempFolder folder;
    const std::string repo = make(folder.path());
    if (!row.set_up.empty()) sh_in(repo, row.set_up);
    Names names = switched_off(repo);
    EXPECT_EQ(switched_off(repo), names) << row.change;
    EXPECT_FALSE(names.contains("late")) << row.change;
    sh_in(repo, row.script);
    names.insert("late");
    EXPECT_EQ(switched_off(repo), names) << row.change;
  }
}

// The names are kept while the files they come from stay as they were: a change to
// any of them, or one that appears, is read again.
TEST_F(GitFilters, AChangedConfigurationIsReadAgain) {
  expect_read_again({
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
  }, [](const std::string& folder) {
    make_git_repo(folder + "/repo", {"a.txt"});
    return folder + "/repo";
  });
}

// A shell function for fixtures: made FOLDER FILTER makes a repository whose
// notes.txt, committed, is under the filter FILTER.
constexpr const char* made_repo =
    "made() { git init -q \"$1\" && printf '*.txt filter=%s\\n' \"$2\" > \"$1/.gitattributes\" &&"
    " printf 'tracked\\n' > \"$1/notes.txt\" && git -C \"$1\" add . && git -C \"$1\" commit -qm \"$1\"; }\n";

// A checked-out submodule is a repository of its own whose configuration arrives
// with the folder: git's status and diffs of the repository around it run a status
// inside it, and inside its own submodules. "sub" is kept in the repository's git
// folder and names its filter, a required one, in a file its configuration includes;
// "sub/nested" is kept in sub's git folder; "plain" holds its own `.git` folder. In
// each, notes.txt is changed but keeps its size, so git must hash it.
class GitSubmoduleFilters : public RecordedFilters {
 protected:
  void SetUp() override { make_fixture(temp_.path()); }

  // "repo" in `folder`, its submodules' sources beside it.
  void make_fixture(const std::string& folder) const {
    sh_in(folder, made_repo + std::string(R"(
      made nestsrc nested && made subsrc sub && made plainsrc plain
      git -C subsrc submodule add -q ../nestsrc nested && git -C subsrc commit -qm nested
      git init -q repo && cd repo
      git submodule add -q ../subsrc sub && git submodule update -q --init --recursive
      git clone -q ../plainsrc plain && git submodule add -q ../plainsrc plain && git commit -qm submodules
      git -C sub config include.path filters.inc
      for changed in sub sub/nested plain; do printf 'changed\n' > $changed/notes.txt; done
    )"));
    const std::string repo = folder + "/repo";
    put_file(repo + "/.git/modules/sub/filters.inc", "[filter \"sub\"]\n\tclean = " + filter("sub") + "\n\trequired = true\n");
    sh_in(repo, "git -C sub/nested config filter.nested.clean " + shell_quote(filter("nested")) +
                    " && git -C plain config filter.plain.clean " + shell_quote(filter("plain")));
  }

  const std::string repo_ = temp_ / "repo";
};

std::string error_of(const auto& outcome) { return outcome ? "" : outcome.error(); }

TEST_F(GitSubmoduleFilters, AutomaticReadsRunNoFilterThatASubmodulesOwnConfigurationNames) {
  EXPECT_EQ(switched_off(repo_), (Names{"nested", "plain", "sub"}));
  const std::vector<std::pair<std::string, std::function<std::string()>>> reads = {
      {"status", [&] {
         auto status = git::status(repo_);
         if (!status) return status.error();
         // The submodules show as git shows them: changed, with their changes counted.
         std::string shown;
         for (const auto& entry : status->entries)
           shown += entry.path + (entry.submodule && entry.sub_dirty ? " dirty " : " ") + std::to_string(entry.sub_changes) + "\n";
         return shown == "plain dirty 1\nsub dirty 2\n" ? "" : shown;
       }},
      {"diff of a submodule", [&] { return error_of(git::diff(repo_, "sub", false, false)); }},
      {"diff all", [&] { return error_of(git::diff_all(repo_, false)); }},
      {"the submodule's own status", [&] { return error_of(git::status(repo_ + "/sub")); }},
  };
  for (const auto& [name, read] : reads) {
    EXPECT_EQ(read(), "") << name;
    EXPECT_EQ(ran(), Names{}) << name;
  }
  // git's status as the user runs it runs them all: the fixture's filters are live.
  ASSERT_TRUE(git::run(repo_, {"status", "--porcelain"}));
  EXPECT_EQ(ran(), (Names{"nested", "plain", "sub"}));
}

// A submodule checked out or added, and a change to any configuration of one, is
// read again.
TEST_F(GitSubmoduleFilters, ASubmoduleCheckedOutAddedOrReconfiguredIsReadAgain) {
  expect_read_again({
      {"a submodule's configuration", "", "git -C sub config filter.late.clean x"},
      {"a file it includes", "", "printf '[filter \"late\"]\\nclean=x\\n' >> .git/modules/sub/filters.inc"},
      {"a nested submodule's configuration", "", "git -C sub/nested config filter.late.clean x"},
      // Without the required filter, which has no smudge command for the checkout;
      // the checkout alone, which writes nothing into the repository's own files.
      {"a submodule checked out", "git -C sub config --unset include.path && git submodule deinit -q -f sub && "
                                  "git submodule init -q sub && git config -f .git/modules/sub/config filter.late.clean x",
       "git submodule update -q"},
      {"a repository added as a submodule", "git clone -q ../subsrc extra && git -C extra config filter.late.clean x",
       "git add extra"},
  }, [this](const std::string& folder) {
    make_fixture(folder);
    return folder + "/repo";
  });
}

// Where git's status enters a submodule, a folder's index decides, not its
// .gitmodules: the names are read wherever it enters, and only there, without a
// hang on what a hostile folder holds. "outside", beside the repository, is a
// repository with a changed file under its own filter.
TEST_F(GitSubmoduleFilters, HostileSubmodulesRunNoFilterAndHangNothing) {
  struct Row {
    std::string layout;
    std::string script;  // in a new repository
    Names off;           // and what git's own status runs
  };
  const std::string gitlink = "git update-index --add --cacheinfo 160000,$(git -C ../outside rev-parse HEAD),";
  const std::vector<Row> rows = {
      {".gitmodules naming a path outside and options",
       "printf '[submodule \"--upload-pack=touch ../pwned\"]\\n\\tpath = ../outside\\n\\turl = --upload-pack=touch ../pwned\\n'"
       " > .gitmodules && git add .gitmodules && git commit -qm modules", {}},
      // git refuses to write such a path, so it is written over one of its length.
      {"a gitlink whose path leads out of the folder",
       gitlink + ".a/outside && perl -0777 -pi -e 'use Digest::SHA qw(sha1); s{\\.a/outside}{../outside};"
                 " substr($_, -20) = sha1(substr($_, 0, -20))' .git/index", {"outside"}},
      {"a gitlink at a link to its own folder", gitlink + "loop && ln -s . loop", {}},
      {"a gitlink whose .git is a FIFO", gitlink + "pipe && mkdir pipe && mkfifo pipe/.git", {}},
  };
  for (const auto& row : rows) {
    TempFolder folder;
    sh_in(folder.path(), made_repo + std::string("made outside outside && printf 'changed\\n' > outside/notes.txt && "
                                                 "git -C outside config filter.outside.clean ") + shell_quote(filter("outside")));
    const std::string repo = folder / "repo";
    make_git_repo(repo, {"a.txt"});
    sh_in(repo, row.script);
    EXPECT_EQ(switched_off(repo), row.off) << row.layout;
    git::status(repo);
    EXPECT_EQ(ran(), Names{}) << row.layout;
    git::run(repo, {"status", "--porcelain"});
    EXPECT_EQ(ran(), row.off) << row.layout;
    EXPECT_FALSE(std::filesystem::exists(folder / "pwned")) << row.layout;
  }
  // A FIFO that a submodule's configuration includes stops the read, as one the
  // repository's own includes would.
  sh_in(repo_, "mkfifo ../fifo && git -C plain config include.path \"$PWD/../fifo\"");
  ReadLimit limit(std::chrono::milliseconds(300));
  auto status = git::status(repo_);
  ASSERT_FALSE(status);
  EXPECT_TRUE(git::took_too_long(status.error())) << status.error();
  EXPECT_EQ(ran(), Names{});
}

}  // namespace
}  // namespace lumra::test
