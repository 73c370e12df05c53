// How git children are started and how their outcome is read, with a stub `git`
// first on the login search path. The stub does what LUMRA_GIT_STUB says; in
// "record" mode it logs its arguments, one call a line, each argument in brackets.
// The reads of a repository's filter names before each read go to the real git
// (LUMRA_GIT_NAMES=signal: the first of them ends by a signal, as the exit's stop
// would end it).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>

#include "git/invoke.hpp"
#include "git/ops.hpp"
#include "git/status.hpp"
#include "shell/shell.hpp"
#include "support/temp_home.hpp"

namespace lumra::test {
namespace {

// The call is sorted twice. The first case catches the reads of filter names by their first two
// arguments and hands them to the real git whatever the mode is, so they never appear in a record
// log. It gives /usr/bin/git in full because a bare git would find this stub again. With no mode
// set, the last branch passes the call on. Record mode logs a call before comparing it with
// LUMRA_GIT_FAIL, so a failing call is in the log too; that comparison uses the arguments joined
// by spaces, without brackets.
constexpr const char* stub_script = R"(case "$1 $2" in
  "rev-parse --path-format=absolute")
    [ "$LUMRA_GIT_NAMES" = signal ] && kill -TERM $$
    exec /usr/bin/git "$@";;
  "config -z"|"ls-files -z") exec /usr/bin/git "$@";;
esac
case "$LUMRA_GIT_STUB" in
  silent) exit 1;;
  stdout) printf '  only on stdout \n'; exit 3;;
  both) printf 'out\n'; printf '  err text \n' >&2; exit 1;;
  blank-err) printf ' out \n'; printf ' \n' >&2; exit 1;;
  joined) printf 'last out line'; printf 'first err line\n' >&2; exit 1;;
  blank) printf ' \n'; printf '\t\n' >&2; exit 0;;
  invalid) printf 'a\377b\n'; exit 0;;
  invalid-err) printf 'x\377\n' >&2; exit 2;;
  signal) kill -KILL $$;;
  slow) sleep 1; echo late;;
  probe)
    pwd; readlink /proc/$$/fd/0
    # Session id and controlling terminal: a session leader without a terminal reads "PID 0".
    awk '{print $6, $7}' /proc/$$/stat; echo $$
    env;;
  record)
    line=$(printf '[%s]' "$@"); printf '%s\n' "$line" >> "$LUMRA_GIT_LOG"
    [ "$*" = "$LUMRA_GIT_FAIL" ] && exit 1
    [ "$*" = "rev-parse --abbrev-ref HEAD" ] && printf '%s\n' "$LUMRA_GIT_BRANCH"
    [ "$*" = "rev-parse --show-toplevel" ] && pwd
    exit 0;;
  *) exec /usr/bin/git "$@";;
esac)";

// Holds the stub's folder and the home for the whole test program rather than for one test. The
// home's search path contains the folder's path, so the folder is made first and removed last.
class StubGit : public testing::Environment {
 public:
  void SetUp() override {
    bin_ = std::make_unique<TempFolder>();
    put_script(*bin_ / "git", stub_script);
    // The two system folders stay behind the stub's own because the script itself needs sleep,
    // awk, env and readlink.
    home_ = std::make_unique<TempHome>(bin_->path() + ":/usr/bin:/bin");
  }
  void TearDown() override {
    home_.reset();
    bin_.reset();
  }

 private:
  std::unique_ptr<TempFolder> bin_;
  std::unique_ptr<TempHome> home_;
};

// Registration happens while globals are initialised, before the tests are started. GoogleTest
// takes ownership of the object and deletes it, so nothing here does; the pointer exists only to
// have an initialiser that runs.
[[maybe_unused]] const auto* const stub_environment = testing::AddGlobalTestEnvironment(new StubGit);

// Sets the stub's variables for one test and clears them after.
class Stub {
 public:
  // The mode is put into the copied map last, so it wins over a LUMRA_GIT_STUB passed in more. The
  // variables go into this process's own environment, from which the git children inherit them.
  explicit Stub(const std::string& mode, std::map<std::string, std::string> more = {}) {
    more["LUMRA_GIT_STUB"] = mode;
    for (const auto& [name, value] : more) {
      setenv(name.c_str(), value.c_str(), 1);
      names_.push_back(name);
    }
  }
  // The variables are unset, not put back to an earlier value, so only one Stub should live at a
  // time. A mode left behind would change what git does in later tests.
  ~Stub() {
    for (const auto& name : names_) unsetenv(name.c_str());
  }

 private:
  std::vector<std::string> names_;
};

// The prefix keeps a success without output, "ok:", apart from a failure without text, "err:".
std::string shown(const git::Outcome<std::string>& result) { return result ? "ok:" + *result : "err:" + result.error(); }
std::string outcome(const git::Outcome<void>& done) { return done ? "ok" : "err:" + done.error(); }

// On failure run and read_text take the trimmed error stream, then the trimmed output if that is
// blank, then a text made from the arguments: blank-err gives "out", silent gives "git rev-parse
// --verify HEAD failed". read_bytes looks at the error stream alone, so stdout and blank-err end
// as an empty error. On success all three return the output untrimmed, as blank shows with its
// space and line feed.
TEST(GitInvoke, OutcomeRules) {
  TempFolder repo;
  const git::ArgList args{"rev-parse", "--verify", "HEAD"};
  struct Row {
    // One column, run, serves both run and read_text, which must agree in each row.
    std::string mode, run, run_bytes, sync;
  };
  // In the row invalid, the byte FF stays as it is in read_bytes and becomes EF BF BD, the
  // replacement character, in the text calls. The literals are split before b because b is a hex
  // digit and would be taken into the escape.
  const std::vector<Row> rows = {
      {"silent", "err:git rev-parse --verify HEAD failed", "err:", "err:"},
      {"signal", "err:git rev-parse --verify HEAD failed", "err:", "err:"},
      {"stdout", "err:only on stdout", "err:", "err:only on stdout"},
      {"both", "err:err text", "err:err text", "err:out\n  err text"},
      {"blank-err", "err:out", "err:", "err:out"},
      {"joined", "err:first err line", "err:first err line", "err:last out linefirst err line"},
      {"blank", "ok: \n", "ok: \n", "ok:"},
      {"invalid", "ok:a\xEF\xBF\xBD" "b\n", "ok:a\xFF" "b\n", "ok:a\xEF\xBF\xBD" "b"},
      {"invalid-err", "err:x\xEF\xBF\xBD", "err:x\xEF\xBF\xBD", "err:x\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    Stub stub(row.mode);
    EXPECT_EQ(shown(git::run(repo.path(), args)), row.run) << row.mode;
    EXPECT_EQ(shown(git::read_text(repo.path(), args)), row.run) << row.mode;
    EXPECT_EQ(shown(git::read_bytes(repo.path(), args)), row.run_bytes) << row.mode;
    // sync puts the output and the error stream together with nothing between them and trims only
    // the outer ends: both keeps the indent before "err text", and joined runs its two lines into
    // one. It makes up no text of its own, so silent gives an empty error.
    EXPECT_EQ(shown(git::sync(git::git_cmd(repo.path()).args(args))), row.sync) << row.mode;
  }
}

TEST(GitInvoke, AMissingFolderFailsToStart) {
  TempFolder temp;
  // This folder is never created, so the child cannot start in it and no git runs; that is why the
  // test sets no stub mode.
  const std::string gone = temp / "gone";
  const std::string missing = "No such file or directory (os error 2)";
  EXPECT_EQ(shown(git::run(gone, {"status"})), "err:git: " + missing);
  EXPECT_EQ(shown(git::read_bytes(gone, {"status"})), "err:git: " + missing);
  // The sync commands and the untracked diff give the system's text alone.
  EXPECT_EQ(shown(git::fetch(gone)), "err:" + missing);
  EXPECT_EQ(shown(git::diff(gone, "a.txt", false, true)), "err:" + missing);
  // Reads that never fail towards the page.
  EXPECT_TRUE(git::log(gone, 30).empty());
  // show returns a plain string, so a failed read looks the same as an empty file.
  EXPECT_EQ(git::show(gone, "HEAD:a.txt"), "");
  // A folder that does not exist gets the same kind of reply as one outside any repository: a
  // success with is_repo false and the asked folder as root.
  auto status = git::status(gone);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->is_repo);
  EXPECT_EQ(status->root, gone);
}

// Commands and the reads the program starts on its own get the same child; the
// project list's git listing is one of those reads.
TEST(GitInvoke, ChildEnvironmentStreamsAndSession) {
  TempFolder repo;
  // The first variable must be gone in the child and the second must arrive there, which shows
  // that the parent's environment is passed on with exceptions and not rebuilt from nothing.
  setenv("CLAUDECODE", "1", 1);
  setenv("LUMRA_KEPT", "yes", 1);
  Stub stub("probe");
  // Both children run inside this initialiser, while the two variables are still set.
  const std::vector<std::pair<std::string, git::Outcome<std::string>>> runs = {
      {"command", git::run(repo.path(), {"status"})}, {"read", git::read_text(repo.path(), {"status"})}};
  // Cleared before the checks, because a failing ASSERT leaves the test at once and would leave
  // the variables set for later tests.
  unsetenv("CLAUDECODE");
  unsetenv("LUMRA_KEPT");
  for (const auto& [kind, said] : runs) {
    ASSERT_TRUE(said) << kind << ": " << said.error();
    std::istringstream lines(*said);
    std::string cwd, in, session, pid;
    // These reads follow the order in which the probe prints: folder, standard input, session with
    // terminal, process id. The environment comes after them.
    std::getline(lines, cwd);
    std::getline(lines, in);
    std::getline(lines, session);
    std::getline(lines, pid);
    EXPECT_EQ(cwd, repo.path()) << kind;
    EXPECT_EQ(in, "/dev/null") << kind;
    EXPECT_EQ(session, pid + " 0") << kind;
    // With a line feed on both sides, a search matches whole lines only: LC_ALL=C is not found in
    // LC_ALL=C.UTF-8.
    std::string env = "\n" + *said;
    for (const std::string& wanted : std::vector<std::string>
         {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C", "GIT_CONFIG_COUNT=1",
          "GIT_CONFIG_KEY_0=core.fsmonitor", "GIT_CONFIG_VALUE_0=false", "LUMRA_KEPT=yes", "PATH=" + shell::login_path()})
      EXPECT_NE(env.find("\n" + wanted + "\n"), std::string::npos) << kind << ": " << wanted;
    EXPECT_EQ(env.find("\nCLAUDECODE="), std::string::npos) << kind;
  }
}

// A git that stays silent longer than the limit: every read fails as its kind
// does, with a text that says it took too long; commands wait for it.
TEST(GitInvoke, SilentReadsStopAndCommandsWait) {
  TempFolder repo;
  const std::string r = repo.path();
  // The stub sleeps for one second, so 300 ms cuts a read off well before "late" is printed, while
  // a command that waits still gets it.
  ReadLimit limit(std::chrono::milliseconds(300));
  Stub stub("slow");
  auto too_long = [](const std::string& line) { return "err:git " + line + " took too long: no output for 300 ms, so it was stopped"; };
  EXPECT_EQ(shown(git::read_text(r, {"rev-parse", "--verify", "HEAD"})), too_long("rev-parse --verify HEAD"));
  EXPECT_EQ(shown(git::read_bytes(r, {"status"})), too_long("status"));
  // The error shows the path as the caller gave it, without the :(literal) prefix that git
  // receives and without quotes around the space.
  EXPECT_EQ(shown(git::diff(r, "x y", true, false)), too_long("diff --cached --no-color --no-ext-diff --no-textconv -- x y"));
  EXPECT_EQ(shown(git::diff(r, "x y", false, true)), too_long("diff --no-index --no-color --no-ext-diff --no-textconv -- /dev/null x y"));
  EXPECT_EQ(shown(git::diff_all(r, false)), too_long("diff --no-color --no-ext-diff --no-textconv --stat=120 --patch"));
  // branches also asks for the current branch, and the stub is just as silent there, but the error
  // that comes out is that of the local branches' list.
  auto branches = git::branches(r);
  EXPECT_EQ(branches ? "ok" : "err:" + branches.error(), too_long("for-each-ref --format=%(refname:lstrip=2) refs/heads/"));
  // A repository test that was stopped must not pass for "no repository", which would be a success
  // with is_repo false. took_too_long tells this failure from others by its text.
  auto status = git::status(r);
  EXPECT_EQ(status ? "ok" : "err:" + status.error(), too_long("rev-parse --show-toplevel"));
  EXPECT_TRUE(git::took_too_long(status.error()));
  EXPECT_FALSE(git::took_too_long("fatal: not a git repository"));
  EXPECT_TRUE(git::log(r, 30).empty());
  EXPECT_EQ(git::show(r, "HEAD:a.txt"), "");
  EXPECT_EQ(outcome(git::stage(r, {"a"})), "ok");
  // The reply is the output of the log call that follows the commit, so that call has to wait as
  // well. Cut off at 300 ms, it would leave only the message's subject, "message", to report.
  EXPECT_EQ(shown(git::commit(r, "message", false)), "ok:late");
  EXPECT_EQ(shown(git::fetch(r)), "ok:late");
}

// A read whose repository's filter names cannot be read is not run: it fails as
// that read of the names did (the real git answers here).
TEST(GitInvoke, AReadWithoutTheFilterNamesFailsAsTheirRead) {
  TempFolder temp;
  const std::string repo = temp / "repo";
  make_git_repo(repo, {"a.txt"});
  // The valid configuration is kept so that each of the two damaged ones below is built from it
  // and not from the other.
  const std::string good = file_bytes(repo + "/.git/config");
  // Opening a FIFO for reading blocks until a writer comes, and none does here, so git hangs in
  // silence on the include. Git skips an include whose file is missing, so the test could not go
  // on without the FIFO.
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  put_file(repo + "/.git/config", good + "[include]\n\tpath = " + temp / "fifo" + "\n");
  ReadLimit limit(std::chrono::milliseconds(300));
  // The error names the rev-parse that starts the reads of the filter names, not the status or
  // diff that was asked for.
  const std::string stopped = "err:git rev-parse --path-format=absolute --git-path config --git-path config.worktree "
                              "--git-path HEAD --git-path index --absolute-git-dir --show-cdup took too long: no output for 300 ms, "
                              "so it was stopped";
  EXPECT_EQ(shown(git::read_text(repo, {"status"})), stopped);
  EXPECT_EQ(shown(git::read_bytes(repo, {"status"})), stopped);
  EXPECT_EQ(shown(git::diff(repo, "new.txt", false, true)), stopped);
  // The section header is never closed, so git fails at once instead of hanging, and its own
  // message is passed on. Only the start is compared, since the rest depends on the file.
  put_file(repo + "/.git/config", good + "[filter \"broken\"\n");
  auto broken = git::read_bytes(repo, {"status"});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("fatal: bad config line")) << broken.error();
}

// A read of the filter names that a signal ends (the exit's stop) lets no read follow it.
TEST(GitInvoke, AReadOfTheFilterNamesEndedByASignalLetsNoReadFollow) {
  TempFolder repo;
  const std::string log = repo / "calls";
  Stub stub("record", {{"LUMRA_GIT_LOG", log}, {"LUMRA_GIT_NAMES", "signal"}});
  // An end by a signal is worded like a silent failure, "failed" after the command line.
  EXPECT_EQ(shown(git::read_text(repo.path(), {"status"})),
            "err:git rev-parse --path-format=absolute --git-path config --git-path config.worktree --git-path HEAD --git-path index --absolute-git-dir --show-cdup failed");
  // The killed call ends before the stub's record branch, so it writes nothing; a read that went
  // on would have left "[status]" here.
  EXPECT_EQ(file_bytes(log), "");
}

// Every operation's argument vectors, in the order the calls were made.
TEST(GitInvoke, ArgumentVectors) {
  TempFolder repo;
  const std::string r = repo.path();
  // Fields are separated by the byte 1F and commits end with 1E, which keeps spaces and
  // punctuation in a subject from being taken for separators. The rows for log show the count held
  // between 1 and 500: 0 asks for -1 and 501 for -500.
  const std::string log_format = "[--format=%H%x1f%h%x1f%s%x1f%an%x1f%ar%x1e]";
  // These switches keep colours and a repository's own diff and text conversion programs out of
  // the output. Tracked paths follow as :(literal), so "a*.txt" means that one file and not a
  // pattern; the --no-index form takes plain file names and gets no prefix.
  const std::string plain = "[--no-color][--no-ext-diff][--no-textconv]";
  // An empty calls list means that the operation must end without starting a git command of its
  // own.
  struct Row {
    std::string name;
    std::function<std::string()> call;
    std::vector<std::string> calls;
    std::string result = "ok";
    std::map<std::string, std::string> stub = {};
  };
  // Several rows show one call deciding the next. unstage asks for HEAD first and uses reset if it
  // exists, or rm --cached if there is no commit. discard stops when its checkout fails, so the
  // clean is not run. push without an upstream becomes push -u origin with the branch's name.
  // Names that start with a dash are refused before they reach checkout or push, where git would
  // read them as options.
  const std::vector<Row> rows = {
      {"stage all", [&] { return outcome(git::stage(r, {})); }, {"[add][-A]"}},
      {"stage paths", [&] { return outcome(git::stage(r, {"a*.txt", "x y", ":c"})); },
       {"[add][-A][--][:(literal)a*.txt][:(literal)x y][:(literal):c]"}},
      // Error texts name the paths as the page sent them, even one that looks like our own magic.
      {"stage fails silently", [&] { return outcome(git::stage(r, {"a", ":(literal)b"})); },
       {"[add][-A][--][:(literal)a][:(literal):(literal)b]"}, "err:git add -A -- a :(literal)b failed",
       {{"LUMRA_GIT_FAIL", "add -A -- :(literal)a :(literal):(literal)b"}}},
      {"unstage", [&] { return outcome(git::unstage(r, {"p"})); },
       {"[rev-parse][--verify][HEAD]", "[reset][-q][--][:(literal)p]"}},
      {"unstage all", [&] { return outcome(git::unstage(r, {})); }, {"[rev-parse][--verify][HEAD]", "[reset][-q]"}},
      {"unstage all, no commit", [&] { return outcome(git::unstage(r, {})); },
       {"[rev-parse][--verify][HEAD]", "[rm][-r][-q][--cached][.]"}, "ok", {{"LUMRA_GIT_FAIL", "rev-parse --verify HEAD"}}},
      {"unstage, no commit", [&] { return outcome(git::unstage(r, {"p"})); },
       {"[rev-parse][--verify][HEAD]", "[rm][-r][-q][--cached][--][:(literal)p]"}, "ok",
       {{"LUMRA_GIT_FAIL", "rev-parse --verify HEAD"}}},
      {"discard", [&] { return outcome(git::discard(r, {"t"}, {"u*"})); },
       {"[checkout][--][:(literal)t]", "[clean][-f][-d][-q][--][:(literal)u*]"}},
      {"discard fails early", [&] { return outcome(git::discard(r, {"t"}, {"u"})); }, {"[checkout][--][:(literal)t]"},
       "err:git checkout -- t failed", {{"LUMRA_GIT_FAIL", "checkout -- :(literal)t"}}},
      {"discard nothing", [&] { return outcome(git::discard(r, {}, {})); }, {}},
      {"commit", [&] { return shown(git::commit(r, "-m starts with a dash\n", true)); },
       {"[commit][-q][--cleanup=whitespace][-m][-m starts with a dash\n][--amend]",
        "[log][-1][--no-show-signature][--format=%h %s]"},
       "ok:"},
      {"commit, summary fails", [&] { return shown(git::commit(r, "\n Subject line \nbody", false)); },
       {"[commit][-q][--cleanup=whitespace][-m][\n Subject line \nbody]", "[log][-1][--no-show-signature][--format=%h %s]"},
       "ok:Subject line", {{"LUMRA_GIT_FAIL", "log -1 --no-show-signature --format=%h %s"}}},
      {"commit, blank", [&] { return shown(git::commit(r, " \n\t", false)); }, {}, "err:The commit message is empty."},
      {"init", [&] { return outcome(git::init(r)); }, {"[init][-q]"}},
      {"log 0", [&] { return std::to_string(git::log(r, 0).size()); }, {"[log][-1][--no-show-signature]" + log_format}, "0"},
      {"log 30", [&] { return std::to_string(git::log(r, 30).size()); }, {"[log][-30][--no-show-signature]" + log_format}, "0"},
      {"log 501", [&] { return std::to_string(git::log(r, 501).size()); }, {"[log][-500][--no-show-signature]" + log_format}, "0"},
      {"diff", [&] { return shown(git::diff(r, "a b", false, false)); }, {"[diff]" + plain + "[--][:(literal)a b]"}, "ok:"},
      {"diff staged", [&] { return shown(git::diff(r, "p", true, false)); }, {"[diff][--cached]" + plain + "[--][:(literal)p]"}, "ok:"},
      {"diff untracked wins", [&] { return shown(git::diff(r, "-p", true, true)); },
       {"[diff][--no-index]" + plain + "[--][/dev/null][-p]"}, "ok:"},
      {"diff all", [&] { return shown(git::diff_all(r, false)); }, {"[diff]" + plain + "[--stat=120][--patch]"}, "ok:"},
      {"diff all staged", [&] { return shown(git::diff_all(r, true)); }, {"[diff][--cached]" + plain + "[--stat=120][--patch]"}, "ok:"},
      {"show", [&] { return git::show(r, "--output=x"); },
       {"[show][--no-ext-diff][--no-textconv][--no-show-signature][--end-of-options][--output=x]"}, ""},
      {"branches", [&] { return git::branches(r) ? "ok" : "err"; },
       {"[rev-parse][--abbrev-ref][HEAD]", "[for-each-ref][--format=%(refname:lstrip=2)][refs/heads/]",
        "[for-each-ref][--format=%(refname:lstrip=2)][refs/remotes/]"}},
      {"checkout", [&] { return outcome(git::checkout(r, "main", false)); }, {"[checkout][main][--]"}},
      {"checkout an option", [&] { return outcome(git::checkout(r, "-f", false)); }, {}, "err:fatal: '-f' is not a valid branch name"},
      {"checkout -b", [&] { return outcome(git::checkout(r, "new", true)); }, {"[checkout][-b][new]"}},
      {"fetch", [&] { return shown(git::fetch(r)); }, {"[fetch][--all][--prune]"}, "ok:"},
      {"pull", [&] { return shown(git::pull(r)); }, {"[pull][--no-rebase][--no-edit]"}, "ok:"},
      {"push", [&] { return shown(git::push(r)); },
       {"[rev-parse][--abbrev-ref][HEAD]", "[rev-parse][--abbrev-ref][--symbolic-full-name][@{u}]", "[push][--porcelain]"},
       "ok:", {{"LUMRA_GIT_BRANCH", "main"}}},
      {"publish", [&] { return shown(git::push(r)); },
       {"[rev-parse][--abbrev-ref][HEAD]", "[rev-parse][--abbrev-ref][--symbolic-full-name][@{u}]",
        "[push][--porcelain][-u][origin][topic]"},
       "ok:", {{"LUMRA_GIT_BRANCH", "topic"}, {"LUMRA_GIT_FAIL", "rev-parse --abbrev-ref --symbolic-full-name @{u}"}}},
      {"push an option", [&] { return shown(git::push(r)); }, {"[rev-parse][--abbrev-ref][HEAD]"},
       "err:fatal: '--force' is not a valid branch name", {{"LUMRA_GIT_BRANCH", "--force"}}},
      {"push, branch unreadable", [&] { return shown(git::push(r)); }, {"[rev-parse][--abbrev-ref][HEAD]"},
       "err:git rev-parse --abbrev-ref HEAD failed", {{"LUMRA_GIT_FAIL", "rev-parse --abbrev-ref HEAD"}}},
  };
  for (const auto& row : rows) {
    // Each row logs to a file of its own, numbered by its place in the vector, so calls of
    // different rows cannot mix. A row without calls leaves no file, which reads as empty.
    const std::string log = repo / ("calls-" + std::to_string(&row - rows.data()));
    auto vars = row.stub;
    vars["LUMRA_GIT_LOG"] = log;
    Stub stub("record", vars);
    EXPECT_EQ(row.call(), row.result) << row.name;
    // The message "-m starts with a dash" ends with a line feed, so its call takes two lines, the
    // second being "][--amend]". That one does not start with an opening bracket and is joined to
    // the call before it.
    std::vector<std::string> calls;
    std::istringstream lines(file_bytes(log));
    // A commit message's own line feed continues its call's line.
    for (std::string line; std::getline(lines, line);)
      if (!calls.empty() && !line.starts_with('[')) calls.back() += "\n" + line;
      else calls.push_back(line);
    EXPECT_EQ(calls, row.calls) << row.name;
  }
}

// The status's reads: the repository test first, then five reads at once.
TEST(GitInvoke, StatusReads) {
  TempFolder repo;
  const std::string log = repo / "calls";
  Stub stub("record", {{"LUMRA_GIT_LOG", log}});
  // The stub answers --show-toplevel with its working folder, so status takes the folder for a
  // repository and goes on to the other reads.
  ASSERT_TRUE(git::status(repo.path()));
  std::istringstream lines(file_bytes(log));
  std::vector<std::string> calls;
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "[rev-parse][--show-toplevel]");
  // The five reads run side by side and may be logged in any order, so only the first line keeps
  // its place. The wanted list below is in byte order, where "-" comes before "H".
  std::sort(calls.begin() + 1, calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "[rev-parse][--show-toplevel]", "[diff][--cached][--numstat][-z][-M]",
                       "[diff][--numstat][-z][-M]", "[diff][HEAD][--numstat][-z][-M]",
                       "[rev-parse][--verify][HEAD]", "[status][--porcelain=v2][-z][--branch][--untracked-files=all]"}));
}

}  // namespace
}  // namespace lumra::test
