// The git commands through build/lumra-bridge with real git: a repository, a bare
// remote on disk beside it, and a loopback server that asks for credentials.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/json_writer.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace lumra::test {
namespace {

// One step: a set-up script, one command, its exact outcome, then a script whose
// output shows what the command left behind. In `outcome` and `shows`, {T} stands
// for the temporary folder, {before} for the first script's trimmed output and
// {after} for the first line of the second's.
struct Step {
  std::string before;
  std::string cmd;
  Json args;
  std::string outcome;
  // Left empty, these two mean that an empty script must print nothing, so a step without them
  // checks only its outcome.
  std::string after = "";
  std::string shows = "";
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text. Otherwise replacing "a" with "aa" would find its
  // own result again and never end. An empty `from` would match everywhere, so it must not be
  // passed.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A command with nothing to return answers {"ok":null}, which is not the same as an empty text,
// {"ok":""}.
std::string ok(const Json& value) { return compact(Json{{"ok", value}}); }
std::string err(const std::string& text) { return compact(Json{{"err", text}}); }

class GitCommands : public testing::Test {
 protected:
  // The remote's URL keeps the "repo/.." it is built with, which is why git's messages below name
  // {T}/repo/../remote.git. The contents of a.txt are fixed too, since the blob ids in the
  // expected patches depend on them.
  void SetUp() override {
    sh_in(temp_.path(), R"(
      git init -q --bare remote.git
      git init -q repo && cd repo
      printf 'one\n' > a.txt && printf 'keep\n' > keep.txt && git add . && git commit -qm first
      git remote add origin "$PWD/../remote.git"
    )");
  }

  // Runs the steps in order, each in a bridge of its own, in the repository.
  void run_steps(const std::vector<Step>& steps) {
    const std::string repo = temp_ / "repo";
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto& step = steps[i];
      // Only ends are trimmed, so that {before} can stand in the middle of an expected line.
      auto trimmed = [](std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
      };
      // The arguments were built before any script ran, so a step can use {before} in its expected
      // texts but not in what it sends.
      std::string before = trimmed(sh_in(repo, step.before));
      auto result = run_bridge({{step.cmd, step.args}}, home_.setup());
      std::string after = sh_in(repo, step.after);
      auto filled = [&](const std::string& text) {
        // {after} is the first line only, which lets a script print a commit id and then more.
        // Output without a line break is taken whole.
        return replace_all(replace_all(replace_all(text, "{T}", temp_.path()), "{before}", before), "{after}",
                           after.substr(0, after.find('\n')));
      };
      EXPECT_EQ(result.outcome(1), filled(step.outcome)) << "step " << i << ": " << step.cmd << " " << step.args.dump();
      // The second script's output is compared untrimmed, so `shows` has to include the final line
      // break.
      EXPECT_EQ(after, filled(step.shows)) << "step " << i << ": " << step.cmd;
    }
  }

  // The arguments are taken by value, so adding the repository changes only this request's copy.
  Json in_repo(Json args) {
    args["repo"] = temp_ / "repo";
    return args;
  }

  TempHome home_;
  TempFolder temp_;
};

TEST_F(GitCommands, IndexWorkTreeAndCommits) {
  const std::string staged = "git diff --cached --name-only";
  // The system's own text. It gets "git: " in front where git could not be started in a folder
  // that does not exist.
  const std::string missing = "No such file or directory (os error 2)";
  // The steps build on each other: what one stages, the next unstages, so their order matters. An
  // empty list means everything for git_stage and git_unstage, but nothing for git_discard, which
  // then succeeds even for a missing repository. Where a restore fails, the untracked files must
  // survive, so the tracked ones are handled first.
  run_steps({
      {"", "git_init", {{"path", temp_ / "missing"}}, err("git: " + missing)},
      {"mkdir ../fresh", "git_init", {{"path", temp_ / "fresh"}}, ok(nullptr), "test -d ../fresh/.git && echo made", "made\n"},
      // Page paths are literal: "a*.txt" and ":ab.txt" never reach "ab.txt".
      {"printf 'x\\n' > 'a*.txt' && printf 'x\\n' > ab.txt && printf 'x\\n' > ':ab.txt'", "git_stage",
       in_repo({{"paths", {"a*.txt"}}}), ok(nullptr), staged, "a*.txt\n"},
      {"", "git_stage", in_repo({{"paths", Json::array()}}), ok(nullptr), staged, ":ab.txt\na*.txt\nab.txt\n"},
      {"", "git_unstage", in_repo({{"paths", {":ab.txt"}}}), ok(nullptr), staged, "a*.txt\nab.txt\n"},
      {"", "git_unstage", in_repo({{"paths", Json::array()}}), ok(nullptr), staged, ""},
      {"", "git_discard", in_repo({{"tracked", Json::array()}, {"untracked", {"a*.txt", ":ab.txt"}}}), ok(nullptr), "ls",
       "a.txt\nab.txt\nkeep.txt\n"},
      // A failing restore leaves the untracked files alone.
      {"", "git_discard", in_repo({{"tracked", {"nope.txt"}}, {"untracked", {"ab.txt"}}}),
       err("error: pathspec 'nope.txt' did not match any file(s) known to git"), "ls", "a.txt\nab.txt\nkeep.txt\n"},
      {"", "git_discard", {{"repo", temp_ / "missing"}, {"tracked", Json::array()}, {"untracked", Json::array()}}, ok(nullptr)},
      {"printf 'changed\\n' > a.txt", "git_discard", in_repo({{"tracked", {"a.txt"}}, {"untracked", {"ab.txt"}}}), ok(nullptr),
       "cat a.txt && ls", "one\na.txt\nkeep.txt\n"},
      {"", "git_commit", in_repo({{"message", " \n\t"}, {"amend", false}}), err("The commit message is empty.")},
      {"", "git_commit", in_repo({{"message", "nothing"}, {"amend", false}}),
       err("Nothing is staged, so there is nothing to commit.")},
      {"printf 'two\\n' >> a.txt && git add a.txt", "git_commit", in_repo({{"message", "-starts with a dash"}, {"amend", false}}),
       ok("{after} -starts with a dash"), "git log -1 --format=%h", "{after}\n"},
      {"", "git_commit", in_repo({{"message", "Amended"}, {"amend", true}}), ok("{after} Amended"),
       "git log -1 --format=%h && git log --format=%s", "{after}\nAmended\nfirst\n"},
      {"printf 'echo hook says no >&2; exit 1\\n' > .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit && "
       "printf 'x\\n' >> keep.txt && git add keep.txt",
       "git_commit", in_repo({{"message", "blocked"}, {"amend", false}}), err("hook says no"),
       "rm .git/hooks/pre-commit && git log -1 --format=%s", "Amended\n"},
      // The commit is made, then the summary read fails: the subject stands in for it.
      {"printf 'printf \"[broken\\\\n\" >> .git/config\\n' > .git/hooks/post-commit && chmod +x .git/hooks/post-commit",
       "git_commit", in_repo({{"message", "Saved anyway\n\nwith a body"}, {"amend", false}}), ok("Saved anyway"),
       "rm .git/hooks/post-commit && sed -i '$d' .git/config && git log -1 --format=%s", "Saved anyway\n"},
  });
}

TEST_F(GitCommands, UnstagingWithoutCommitsKeepsTheFiles) {
  // Without a commit there is no HEAD to reset the index to, so unstaging has to take the file out
  // of the index another way.
  sh_in(temp_.path(), "git init -q empty && cd empty && printf 'n\\n' > new.txt && git add new.txt");
  auto result = run_bridge({{"git_unstage", {{"repo", temp_ / "empty"}, {"paths", {"new.txt"}}}}}, home_.setup());
  EXPECT_EQ(result.outcome(1), ok(nullptr));
  EXPECT_EQ(sh_in(temp_ / "empty", "git status --porcelain"), "?? new.txt\n");
}

TEST_F(GitCommands, HistoryDiffsAndBranches) {
  // The tool named below creates this file whenever it runs, so its absence shows that neither the
  // external diff nor the text conversion was started.
  const std::string marker = temp_ / "ran";
  // A repository that names its own diff and text-conversion programs.
  sh_in(temp_ / "repo", "printf 'touch " + marker + "; echo EXTERNAL\\n' > ../tool && chmod +x ../tool && "
                        "git config diff.external \"$PWD/../tool\" && git config diff.conv.textconv \"$PWD/../tool\" && "
                        "printf '*.txt diff=conv\\n' > .git/info/attributes");
  // The ids are those of the blobs "one\n" and "one\ntwo\n". They depend on the content alone, so
  // they can be written out here.
  const std::string index_a = "index 5626abf..814f4a4 100644\n";
  const std::string patch_a = "diff --git a/a.txt b/a.txt\n" + index_a + "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1,2 @@\n one\n+two\n";
  // A spec that names nothing gives "" and no error, and one that starts with "--output=" must not
  // be taken as an option, or git would write that file. For an untracked file the diff is made
  // against nothing, even when the staged one is asked for. The remote's HEAD is set on purpose
  // and must be missing from the branch list. Names such as "-f" and "keep.txt" must fail as
  // branches and leave the changed file alone.
  run_steps({
      {"", "git_show", in_repo({{"spec", "HEAD:keep.txt"}}), ok("keep\n")},
      {"", "git_show", in_repo({{"spec", "HEAD:nothing"}}), ok("")},
      {"", "git_show", in_repo({{"spec", "--output=" + temp_ / "made-by-show"}}), ok(""),
       "test -e ../made-by-show || echo absent", "absent\n"},
      {"printf 'two\\n' >> a.txt", "git_diff", in_repo({{"path", "a.txt"}, {"staged", false}, {"untracked", false}}), ok(patch_a)},
      {"", "git_diff", in_repo({{"path", "a.txt"}, {"staged", true}, {"untracked", false}}), ok("")},
      {"git add a.txt", "git_diff_all", in_repo({{"staged", true}}),
       ok(" a.txt | 1 +\n 1 file changed, 1 insertion(+)\n\n" + patch_a)},
      {"printf 'x\\n' > u.txt", "git_diff", in_repo({{"path", "u.txt"}, {"staged", true}, {"untracked", true}}),
       ok("diff --git a/u.txt b/u.txt\nnew file mode 100644\nindex 0000000..587be6b\n--- /dev/null\n+++ b/u.txt\n"
          "@@ -0,0 +1 @@\n+x\n"),
       "test -e ../ran || echo 'no program ran'", "no program ran\n"},
      {"", "git_diff", in_repo({{"path", "gone.txt"}, {"staged", false}, {"untracked", false}}), ok("")},
      {"", "git_diff", {{"repo", temp_ / "missing"}, {"path", "a.txt"}, {"staged", false}, {"untracked", false}},
       err("git: No such file or directory (os error 2)")},
      {"git push -q origin HEAD:refs/heads/main HEAD:refs/heads/feature HEAD:refs/heads/-f 2>/dev/null && git fetch -q && "
       "git remote set-head origin main && git branch -q other",
       "git_branches", in_repo({}),
       ok(Json{{"current", "main"}, {"local", {"main", "other"}}, {"remote", {"origin/-f", "origin/feature", "origin/main"}}})},
      {"", "git_branches", {{"repo", temp_.path()}},
       err("fatal: not a git repository (or any of the parent directories): .git")},
      // origin/feature as "feature": the tracking branch is made.
      {"", "git_checkout", in_repo({{"name", "feature"}, {"create", false}}), ok(nullptr),
       "git rev-parse --abbrev-ref HEAD feature@{u}", "feature\norigin/feature\n"},
      {"", "git_checkout", in_repo({{"name", "nope"}, {"create", false}}), err("fatal: invalid reference: nope")},
      // A branch name is never a file to restore, nor an option.
      {"printf 'mine\\n' > keep.txt", "git_checkout", in_repo({{"name", "keep.txt"}, {"create", false}}),
       err("fatal: invalid reference: keep.txt"), "cat keep.txt", "mine\n"},
      {"", "git_checkout", in_repo({{"name", "-f"}, {"create", false}}), err("fatal: '-f' is not a valid branch name"),
       "cat keep.txt && git rev-parse --abbrev-ref HEAD", "mine\nfeature\n"},
      {"", "git_checkout", in_repo({{"name", "-x"}, {"create", true}}), err("fatal: '-x' is not a valid branch name")},
      {"", "git_checkout", in_repo({{"name", "topic"}, {"create", true}}), ok(nullptr), "git rev-parse --abbrev-ref HEAD",
       "topic\n"},
  });
}

TEST_F(GitCommands, LogReadsTheHistoryAndNeverFails) {
  // A signed commit in a repository that shows signatures with a program of its own.
  const std::string marker = temp_ / "gpg-ran";
  put_script(temp_ / "gpg", "case \"$*\" in *-bsau*) cat >/dev/null; printf '\\n[GNUPG:] SIG_CREATED \\n' >&2\n"
                            "  printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nx\\n-----END PGP SIGNATURE-----\\n';;\n"
                            "*) touch " + marker + "; echo 'gpg: Good signature'; echo 'gpg: Good signature' >&2;; esac");
  // With log.showSignature set, a plain git log would run the program for the signed commit and
  // mix its output into the lines to be read.
  sh_in(temp_ / "repo", "git config gpg.program \"$PWD/../gpg\" && git commit -q -S --allow-empty -m 'second one' && "
                        "git config log.showSignature true");
  // git reads "now" for its relative dates from here, so both reads below see one clock.
  const std::string now = "GIT_TEST_DATE_NOW=2000000000";
  auto setup = home_.setup();
  // The shell command below needs the whole assignment and the bridge's environment only the
  // value, so the part behind "=" is cut out: 2000000000.
  setup.env["GIT_TEST_DATE_NOW"] = now.substr(now.find('=') + 1);
  auto result = run_bridge({{"git_log", in_repo({{"count", 30}})},
                            {"git_log", in_repo({{"count", 0}})},
                            {"git_log", {{"repo", temp_.path()}, {"count", 30}}},
                            {"git_log", in_repo({{"count", 2.5}})}},
                           setup);
  Json wanted = Json::array();
  // --no-show-signature keeps the test's own read from running the program; otherwise the marker
  // would exist whatever the bridge did.
  std::string printed = sh_in(temp_ / "repo", now + " git log --no-show-signature --format='%H%n%h%n%s%n%an%n%ar'");
  std::istringstream lines(printed);
  // Five lines make up one commit, in the order of the format above. The loop stops at the first
  // group that cannot be read in full.
  for (std::string hash, short_hash, subject, author, when;
       std::getline(lines, hash) && std::getline(lines, short_hash) && std::getline(lines, subject) &&
       std::getline(lines, author) && std::getline(lines, when);)
    wanted.push_back({{"hash", hash}, {"short", short_hash}, {"subject", subject}, {"author", author}, {"when", when}});
  // The commits are "first" and "second one". The test must stop here if either is missing,
  // because wanted[0] is used below.
  ASSERT_EQ(wanted.size(), 2u);
  EXPECT_EQ(wanted[0]["subject"], "second one");
  EXPECT_EQ(result.outcome(1), ok(wanted));
  // A count of 0 still yields the newest commit.
  EXPECT_EQ(result.outcome(2), ok(Json::array({wanted[0]})));
  // A folder outside any repository has an empty history, not an error. Only a count of the wrong
  // type is refused.
  EXPECT_EQ(result.outcome(3), ok(Json::array()));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(result.outcome(4), err("invalid args `count` for command `git_log`: invalid type: floating point `2.5`, expected u32"));
}

// Files whose names the programs of a hostile repository wrote, one per program.
std::vector<std::string> markers_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& file : std::filesystem::directory_iterator(folder)) names.push_back(file.path().filename());
  // A folder yields its files in no fixed order, so they are sorted to be compared with a written
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// A repository that names a signature program, a text conversion and a smudge
// filter, each writing a marker; the entry "sub" and the replaced blob of a.txt
// both lead to a signed commit whose patch would run them.
TEST_F(GitCommands, ReadsRunNoProgramTheRepositoryNames) {
  const std::string markers = temp_ / "markers";
  std::filesystem::create_directory(markers);
  // What each program does after leaving its marker: the signature check fails, while the
  // conversion and the filter pass their input on, so git can carry on and reach the next program.
  const std::map<std::string, std::string> programs = {{"gpg", "exit 1"}, {"textconv", "cat \"$1\""}, {"smudge", "cat"}};
  for (const auto& [name, rest] : programs) put_script(temp_ / name, "touch " + shell_quote(markers + "/" + name) + "\n" + rest);
  // The signed commit is written by hand with hash-object, since no real key is at hand. Its tree
  // changes a.txt, so showing its patch calls for the text conversion, and its gpgsig header calls
  // for the signature program. Mode 160000 marks "sub" as a submodule entry; the commit it names
  // is in this very repository, so git can show it. raw.bin is committed before the attributes
  // exist.
  sh_in(temp_ / "repo", R"sh(
    printf 'x\r\ny\377\n' > raw.bin && git add raw.bin && git commit -qm raw
    git config gpg.program "$PWD/../gpg" && git config log.showSignature true
    git config diff.x.textconv "$PWD/../textconv" && git config filter.f.smudge "$PWD/../smudge"
    printf '* diff=x filter=f\n' > .gitattributes && git add .gitattributes && git commit -qm attributes
    printf 'changed\n' > a.txt && git add a.txt && tree=$(git write-tree) && git reset -q && git checkout -q a.txt
    signed=$(printf 'tree %s\nparent %s\nauthor A <a@b> 1 +0000\ncommitter A <a@b> 1 +0000\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n iQ==\n -----END PGP SIGNATURE-----\n\nsigned\n' \
      "$tree" "$(git rev-parse HEAD)" | git hash-object -t commit -w --stdin)
    git update-index --add --cacheinfo "160000,$signed,sub"
    printf 'three\n' > a.txt && git add a.txt && git commit -qm sub
    git update-ref "refs/replace/$(git rev-parse HEAD:a.txt)" "$signed"
    printf 'four\n' >> a.txt && printf 'new\n' > new.txt
  )sh");
  // In a terminal these reads run all three programs.
  sh_in(temp_ / "repo", "git show HEAD:sub >/dev/null");
  // Proof that the traps work: without it, an empty marker folder after the bridge's reads would
  // prove nothing.
  ASSERT_EQ(markers_in(markers), (std::vector<std::string>{"gpg", "smudge", "textconv"}));
  // The markers of the run above must go, or they would be blamed on the bridge.
  std::filesystem::remove_all(markers);
  std::filesystem::create_directory(markers);

  auto diff = [&](const char* path, bool staged, bool untracked) {
    return BridgeRequest{"git_diff", in_repo({{"path", path}, {"staged", staged}, {"untracked", untracked}})};
  };
  // One bridge answers these thirteen requests, and their replies are numbered from 1 in this
  // order.
  auto result = run_bridge({{"git_show", in_repo({{"spec", "HEAD:sub"}})},
                            {"git_show", in_repo({{"spec", "HEAD:a.txt"}})},
                            {"git_show", in_repo({{"spec", "HEAD"}})},
                            {"git_show", in_repo({{"spec", "HEAD:raw.bin"}})},
                            {"git_log", in_repo({{"count", 30}})},
                            diff("a.txt", false, false), diff("a.txt", true, false), diff("new.txt", false, true),
                            {"git_diff_all", in_repo({{"staged", false}})},
                            {"git_diff_all", in_repo({{"staged", true}})},
                            {"git_status", in_repo({})},
                            {"git_branches", in_repo({})},
                            {"fs_walk", {{"root", temp_ / "repo"}}}},
                           home_.setup());
  // Each read must also succeed. A request that failed early would leave no marker either, and
  // would pass the next check for the wrong reason.
  for (int id = 1; id <= 13; ++id) EXPECT_EQ(result.error(id), "") << "request " << id;
  EXPECT_EQ(markers_in(markers), std::vector<std::string>{});
  // The submodule entry and the replaced blob show the commit itself; a blob stays its bytes.
  for (int id : {1, 2}) {
    // git indents a commit's message by four spaces, so this finds the message "signed" and not
    // the word somewhere in the patch.
    auto shown = result.replies[id]["ok"].get<std::string>();
    EXPECT_TRUE(shown.starts_with("commit ") && shown.find("\n    signed\n") != std::string::npos) << shown;
  }
  // The carriage return is kept, and the byte FF, written as \377 in the script, arrives as the
  // replacement character EF BF BD.
  EXPECT_EQ(result.outcome(4), ok("x\r\ny\xEF\xBF\xBD\n"));
}

TEST_F(GitCommands, DiscardRefusesAPathThatNamesTheWholeRepository) {
  sh_in(temp_ / "repo", "mkdir sub && printf 's\\n' > sub/s.txt && git add sub && git commit -qm sub && "
                        "printf 'changed\\n' > a.txt && printf 'u\\n' > untracked.txt");
  const std::string repo = temp_ / "repo";
  // Spellings of the repository's top or of a folder above it: empty, relative, absolute, with and
  // without a slash at the end. There is no folder "a", so "a/.." must be recognised without
  // looking it up on disk.
  const std::vector<std::string> whole = {"", ".", "./", "a/..", "./.", "sub/../", "..", "sub/../..", repo, repo + "/",
                                          temp_.path(), "/"};
  std::vector<BridgeRequest> requests;
  for (const auto& path : whole)
    for (const char* key : {"tracked", "untracked"}) {
      Json args = in_repo({{"tracked", Json::array()}, {"untracked", Json::array()}});
      // The harmless a.txt comes first. If paths were handled one by one, it would already be
      // restored when the second is refused, and the check of the work tree below would show it.
      args[key] = Json::array({"a.txt", path});
      requests.push_back({"git_discard", args});
    }
  auto result = run_bridge(requests, home_.setup());
  // Each path made two requests, tracked before untracked, and replies count from 1. So i = 5
  // stands for whole[2], "./", as untracked, and its reply is number 6.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string key = i % 2 ? "untracked" : "tracked";
    EXPECT_EQ(result.outcome(int(i) + 1),
              err("invalid args `" + key + "` for command `git_discard`: a path names the whole repository"))
        << "'" << whole[i / 2] << "' in " << key;
  }
  // After 24 refusals the change in a.txt and the untracked file are both still there.
  EXPECT_EQ(sh_in(repo, "cat a.txt && git status --porcelain"), "changed\n M a.txt\n?? untracked.txt\n");
  // A path inside the repository that merely passes through its top is one file.
  auto one = run_bridge({{"git_discard", in_repo({{"tracked", {"sub/../a.txt"}}, {"untracked", {"./untracked.txt"}}})}},
                        home_.setup());
  EXPECT_EQ(one.outcome(1), ok(nullptr));
  // Only the content is printed: the empty status shows that a.txt is restored and the untracked
  // file deleted.
  EXPECT_EQ(sh_in(repo, "cat a.txt && git status --porcelain"), "one\n");
}

// A configuration that names a FIFO makes git wait for a writer that never comes.
// Each read the page issues then stops after the (test's short) limit and fails
// as it would otherwise: the walk falls back to the folder walk (which lists the
// ignored file too), the log is empty, show is "", the others say the read took
// too long. Reads the FIFO does not reach answer as usual. An include holds up the
// read of the repository's filter names, which comes first and so is the one named.
TEST_F(GitCommands, SilentReadsAreStoppedAndFailAsTheirOwn) {
  const std::string repo = temp_ / "repo";
  // keep.txt, touched, has its content compared: the status reads its attributes too.
  sh_in(repo, "printf 'ignored.txt\\n' > .gitignore && git add .gitignore && git commit -qm ignore && "
              "printf 'i\\n' > ignored.txt && printf 'two\\n' >> a.txt && touch -d 2001-01-01 keep.txt && mkfifo ../fifo");
  auto setup = home_.setup();
  // The 2000 ms here are the "2 s" in the message below; changing one means changing the other.
  setup.env["LUMRA_TEST_GIT_READ_LIMIT_MS"] = "2000";
  auto too_long = [](const std::string& command) {
    return err("git " + command + " took too long: no output for 2 s, so it was stopped");
  };
  // The message repeats git's arguments word for word, so these texts have to follow any change in
  // how the bridge calls git.
  const std::string status_read = "status --porcelain=v2 -z --branch --untracked-files=all";
  const std::string diff_read = "diff --no-color --no-ext-diff --no-textconv -- a.txt";
  const std::string diff_all_read = "diff --no-color --no-ext-diff --no-textconv --stat=120 --patch";
  const std::string names_read = "rev-parse --path-format=absolute --git-path config --git-path config.worktree "
                                 "--git-path HEAD --git-path index --absolute-git-dir --show-cdup";
  // ignored.txt tells the two walks apart: git's own list leaves it out, and the folder walk used
  // as a fallback includes it.
  const Json git_list = {".gitignore", "a.txt", "keep.txt"};
  const Json folder_list = {".gitignore", "a.txt", "ignored.txt", "keep.txt"};
  struct Row {
    std::string key;
    std::string status;
    Json walk;
    // Left empty, these mean that the diffs are not held up and need only succeed.
    std::string diff, diff_all;
    bool history_read;   // log, show and branches answer as usual
  };
  // Which reads a key blocks depends on what git needs it for. The exclude file matters only when
  // looking for untracked files, so the status and the walk stop but the diffs do not. The
  // attributes and order files hold up the status and the diffs and leave the walk alone. An
  // include is read with the configuration itself, so no read gets past it.
  const std::vector<Row> rows = {
      {"core.excludesFile", too_long(status_read), folder_list, "", "", true},
      {"include.path", too_long(names_read), folder_list, too_long(names_read), too_long(names_read), false},
      {"core.attributesFile", too_long(status_read), git_list, too_long(diff_read), too_long(diff_all_read), true},
      {"diff.orderFile", too_long(status_read), git_list, too_long(diff_read), too_long(diff_all_read), true},
  };
  // Counts up by one for each row, giving the stamps 2001-01-01 to 2001-01-04. The date has a
  // written "0" in front of it, so this works for up to nine rows.
  int day = 1;
  for (const auto& row : rows) {
    // A stamp the index has never seen: an earlier row's diff may have refreshed it.
    sh_in(repo, "touch -d 2001-01-0" + std::to_string(day++) + " keep.txt && cp .git/config ../config && git config " +
                    row.key + " \"$PWD/../fifo\"");
    // All seven go to one bridge, so a read that is stopped must not keep the others from being
    // answered.
    auto result = run_bridge({{"git_status", in_repo({})},
                              {"fs_walk", {{"root", repo}}},
                              {"git_diff", in_repo({{"path", "a.txt"}, {"staged", false}, {"untracked", false}})},
                              {"git_diff_all", in_repo({{"staged", false}})},
                              {"git_log", in_repo({{"count", 30}})},
                              {"git_show", in_repo({{"spec", "HEAD:a.txt"}})},
                              {"git_branches", in_repo({})}},
                             setup);
    // Not with git config, which would read the include and wait in the FIFO.
    sh_in(repo, "mv ../config .git/config");
    EXPECT_EQ(result.outcome(1), row.status) << row.key;
    ASSERT_TRUE(result.replies[2].contains("ok")) << row.key;
    std::vector<std::string> listed = result.replies[2]["ok"];
    // The walk's order is not part of this check, so the list is sorted to match the expected
    // ones.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(Json(listed), row.walk) << row.key;
    if (row.diff.empty()) {
      EXPECT_EQ(result.error(3), "") << row.key;
      EXPECT_EQ(result.error(4), "") << row.key;
    } else {
      EXPECT_EQ(result.outcome(3), row.diff) << row.key;
      EXPECT_EQ(result.outcome(4), row.diff_all) << row.key;
    }
    // The history holds two commits, "first" and "ignore". A log that was stopped gives an empty
    // list, not an error.
    EXPECT_EQ(result.replies[5]["ok"].size(), row.history_read ? 2u : 0u) << row.key;
    // The line "two" was never committed, so the committed a.txt is still "one\n".
    EXPECT_EQ(result.outcome(6), ok(row.history_read ? "one\n" : "")) << row.key;
    if (row.history_read) EXPECT_EQ(result.error(7), "") << row.key;
    else EXPECT_EQ(result.outcome(7), too_long(names_read)) << row.key;
    // Stopping a read has to end git itself as well; a process still waiting in the FIFO would
    // outlive the bridge.
    for (pid_t git : gits_in(repo)) EXPECT_TRUE(ends_soon(git)) << row.key << ": git " << git << " was left running";
  }
}

// A crash ends the reads still running, with the program's own 30 s limit far off.
TEST_F(GitCommands, ACrashStopsTheReadsStillRunning) {
  const std::string repo = temp_ / "repo";
  sh_in(repo, "mkfifo ../fifo && git config include.path \"$PWD/../fifo\"");
  // The bridge is started by hand here because the test has to send it a signal while a request is
  // still open.
  auto bridge = platform::Command(LUMRA_BRIDGE_BIN)
                    .std_in(platform::Stdio::piped)
                    .std_out(platform::Stdio::null)
                    .std_err(platform::Stdio::null);
  for (const auto& [name, value] : home_.env()) bridge.env(name, value);
  auto child = bridge.spawn();
  ASSERT_TRUE(child) << child.error();
  // The line break ends the request. Standard input stays open, so the bridge has no reason to
  // finish by itself.
  ASSERT_TRUE(child->in().write_all(compact(Json{{"id", 1}, {"cmd", "git_status"}, {"args", in_repo({})}}) + "\n"));
  // The FIFO opens for writing once git has it open to read its configuration.
  platform::Fd writer;
  // Opened for writing without blocking, a FIFO fails as long as nobody reads it. So the first
  // success shows that git has arrived, and the loop tries every 10 ms for up to 10 seconds.
  // `writer` then stays open and silent, which keeps git waiting; closing it would give git an end
  // of file and let it go on.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !writer && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    writer = platform::Fd(::open((temp_ / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer) << "no git opened the FIFO";
  // The process ids have to be collected before the crash, while the gits are known to be running.
  auto running = gits_in(repo);
  ASSERT_FALSE(running.empty());
  ASSERT_TRUE(child->kill(SIGSEGV));
  auto ended = child->wait();
  ASSERT_TRUE(ended) << ended.error();
  // The bridge must still die of the signal after stopping its children, and not turn the crash
  // into an ordinary exit.
  EXPECT_EQ(ended->signal(), SIGSEGV);
  for (pid_t git : running) EXPECT_TRUE(ends_soon(git)) << "git " << git << " outlived the crash";
}

TEST_F(GitCommands, PushPullAndFetch) {
  // Another clone adds a commit and pushes it, so the remote gets ahead of the repository under
  // test. The ";" after the clone lets the script go on even if the clone fails.
  const std::string other = "git clone -q ../remote.git ../other 2>/dev/null; cd ../other && git pull -q && "
                            "printf 'o\\n' >> o.txt && git add o.txt && git commit -qm theirs && git push -q 2>/dev/null";
  const std::string missing = "No such file or directory (os error 2)";
  // The first push finds no upstream and sets one, which git reports; the second has only the id
  // range to tell, computed beforehand as {before}. After the other clone's push, ours is
  // rejected, and the pull then merges both sides. HEAD is moved to "-f" with symbolic-ref, since
  // git refuses to create a branch of that name. For a missing folder the fetch gives the bare
  // system text, while the push puts "git: " in front.
  run_steps({
      {"", "git_push", in_repo({}),
       ok("To {T}/repo/../remote.git\n*\trefs/heads/main:refs/heads/main\t[new branch]\n"
          "branch 'main' set up to track 'origin/main'.\nDone"),
       "git rev-parse --abbrev-ref main@{u}", "origin/main\n"},
      {"old=$(git rev-parse --short HEAD) && git commit -q --allow-empty -m more && echo $old..$(git rev-parse --short HEAD)",
       "git_push", in_repo({}), ok("To {T}/repo/../remote.git\n \trefs/heads/main:refs/heads/main\t{before}\nDone")},
      {"", "git_fetch", in_repo({}), ok("")},
      {other + " && cd ../repo && git commit -q --allow-empty -m ours", "git_push", in_repo({}),
       err("To {T}/repo/../remote.git\n!\trefs/heads/main:refs/heads/main\t[rejected] (fetch first)\nDone\n"
           "error: failed to push some refs to '{T}/repo/../remote.git'\n"
           "hint: Updates were rejected because the remote contains work that you do\n"
           "hint: not have locally. This is usually caused by another repository pushing\n"
           "hint: to the same ref. You may want to first integrate the remote changes\n"
           "hint: (e.g., 'git pull ...') before pushing again.\n"
           "hint: See the 'Note about fast-forwards' in 'git push --help' for details.")},
      // Standard output, then standard error.
      {"echo $(git rev-parse --short origin/main)..$(git ls-remote origin refs/heads/main | cut -c1-7)", "git_pull",
       in_repo({}),
       ok("Merge made by the 'ort' strategy.\n o.txt | 1 +\n 1 file changed, 1 insertion(+)\n create mode 100644 o.txt\n"
          "From {T}/repo/../remote\n   {before}  main       -> origin/main")},
      {"git checkout -q -b lonely", "git_pull", in_repo({}),
       err("There is no tracking information for the current branch.\nPlease specify which branch you want to merge with.\n"
           "See git-pull(1) for details.\n\n    git pull <remote> <branch>\n\n"
           "If you wish to set tracking information for this branch you can do so with:\n\n"
           "    git branch --set-upstream-to=origin/<branch> lonely")},
      // A branch named like an option is never pushed.
      {"git update-ref refs/heads/-f HEAD && git symbolic-ref HEAD refs/heads/-f", "git_push", in_repo({}),
       err("fatal: '-f' is not a valid branch name"), "git ls-remote --heads origin | cut -f2", "refs/heads/main\n"},
      {"", "git_fetch", {{"repo", temp_ / "missing"}}, err(missing)},
      {"", "git_push", {{"repo", temp_ / "missing"}}, err("git: " + missing)},
  });
}

// A web server on the loopback that answers every request with 401.
class AsksForCredentials {
 public:
  // The port is left at 0, so the system picks a free one, and getsockname then reads which it
  // was. The socket is already listening before the thread starts, so an early connection waits in
  // the queue instead of being refused.
  AsksForCredentials() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no loopback server");
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  ~AsksForCredentials() {
    // The flag must be set before the shutdown wakes the waiting accept. In the other order the
    // loop could find it unset and go on. The join keeps the members alive until the thread is
    // done with them.
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    server_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stopping_) {
      platform::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // A failed accept leads back to the loop's condition, which is how the shutdown in the
      // destructor ends the thread.
      if (!client) continue;
      std::string request;
      // An empty line ends the head of a request, and it may arrive in several pieces. A client
      // that closes or fails early ends the wait too.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto chunk = client.read_some();
        if (!chunk || chunk->empty()) break;
        request += *chunk;
      }
      // Counted before the answer goes out, so once git has its 401 the count already includes
      // that request.
      ++requests_;
      (void)client.write_all("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"test\"\r\n"
                             "Content-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }

  platform::Fd listener_;
  int port_ = 0;
  // Atomic, like the counter below, because the test's thread and the server's thread both use
  // them.
  std::atomic<bool> stopping_ = false;
  std::atomic<int> requests_ = 0;
  std::thread server_;
};

TEST_F(GitCommands, ARemoteThatAsksForCredentialsFailsAtOnce) {
  AsksForCredentials server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  sh_in(temp_ / "repo", "git remote set-url origin " + url + "/repo.git");
  auto result = run_bridge({{"git_fetch", in_repo({})}}, home_.setup());
  // With prompts disabled git gives up at the 401. Otherwise it would wait for a user name that
  // nobody types.
  EXPECT_EQ(result.outcome(1), err("fatal: could not read Username for '" + url + "': terminal prompts disabled"));
  // Shows that the failure came from the server's answer and not from a connection that was never
  // made. How many requests git sends is left open.
  EXPECT_GE(server.requests(), 1);
}

}  // namespace
}  // namespace lumra::test
