/*
 * Checks how the user's login environment is read from their login shell, turned into a search
 * path and used to find and start programs. Most helpers are called directly, but login_path() and
 * command() run in a child process, because their environment is computed once per process.
 * run_child starts this same binary with a mode variable set; a static initializer sees it, prints
 * the result and exits before any test begins. Scripts in a temporary folder play the login shell
 * and note their runs and arguments in files that the tests read afterwards.
 */
#include "shell/shell.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "support/temp_folder.hpp"

namespace lumra::shell {
namespace {

using test::shell_quote;
using test::file_bytes;
using test::put_script;
using test::put_file;
using test::TempFolder;

// The login environment is computed once per process, so its assembly runs in a
// child: this test binary started again with LUMRA_SHELL_TEST_MODE set.
//   login_path  prints login_path()
//   concurrent  eight threads ask for login_path() at once; prints it
//   command     runs command($LUMRA_SHELL_TEST_PROGRAM) and prints its output
const bool child_mode_ran = [] {
  const char* mode = std::getenv("LUMRA_SHELL_TEST_MODE");
  // In an ordinary test run the variable is not set, and start-up goes on to the tests.
  if (!mode) return false;
  std::string_view wanted(mode);
  std::string printed;
  if (wanted == "login_path") {
    printed = login_path();
  } else if (wanted == "concurrent") {
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) callers.emplace_back([] { (void)login_path(); });
    for (auto& caller : callers) caller.join();
    // The threads drop their results; this call reads the value they have already caused to be
    // computed.
    printed = login_path();
  } else if (wanted == "command") {
    auto ran = command(std::getenv("LUMRA_SHELL_TEST_PROGRAM")).output();
    // The child still exits with 0 in this case, so the error text reaches the test as output and
    // shows up in its comparison.
    printed = ran ? ran->out : "error: " + ran.error();
  }
  std::fwrite(printed.data(), 1, printed.size(), stdout);
  std::fflush(stdout);
  // Skips static destructors and exit handlers, and with them the flushing of stdout, hence the
  // explicit flush before it.
  std::_Exit(0);
}();

struct ChildRun {
  std::map<std::string, std::string> env;
  // Taken out of the inherited environment so that results do not depend on who runs the tests; a
  // home folder, for one, adds entries to the search path.
  std::vector<std::string> remove = {"HOME", "USERPROFILE", "CLAUDECODE"};
};

std::string run_child(std::string_view mode, const ChildRun& setup) {
  platform::Command child("/proc/self/exe");
  // Removal comes before setting, so a test can still supply its own HOME or CLAUDECODE.
  for (const auto& name : setup.remove) child.env_remove(name);
  for (const auto& [name, value] : setup.env) child.env(name, value);
  child.env("LUMRA_SHELL_TEST_MODE", std::string(mode));
  auto ran = child.output(std::chrono::minutes(1));
  // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded here
  // and an empty string returned.
  EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error());
  return ran ? ran->out : "";
}

// A login shell that exports `login_path_value`, runs what it was asked to and
// fails (its status must not matter), counting its runs in the file `runs`.
std::string fake_login_shell(const TempFolder& temp, std::string_view login_path_value, std::string_view extra = "") {
  std::string shell = temp / "fake-shell";
  // "$2" is the command text that follows -lc. It runs through /bin/sh by its full path, because
  // the PATH exported just before may name folders that do not exist. The welcome line imitates
  // start-up files that print text looking like variables.
  put_script(shell, "echo run >> " + shell_quote(temp / "runs") + "\n" +
                          "printf '%s\\n' \"$@\" > " + shell_quote(temp / "args") + "\n" +
                          "echo 'Welcome A=1 PATH=/noise'\n" + std::string(extra) + "\n" +
                          "export PATH=" + shell_quote(login_path_value) + "\n" + "/bin/sh -c \"$2\"\nexit 7");
  return shell;
}

TEST(Shell, UserShellFallsBackToZsh) {
  const char* saved = std::getenv("SHELL");
  // Copied at once, as changing the environment can invalidate the pointer getenv returned.
  std::string kept = saved ? saved : "";
  unsetenv("SHELL");
  EXPECT_EQ(user_shell(), "/bin/zsh");
  setenv("SHELL", "", 1);
  EXPECT_EQ(user_shell(), "/bin/zsh");
  setenv("SHELL", "/bin/fish", 1);
  EXPECT_EQ(user_shell(), "/bin/fish");
  // An unset SHELL is put back as unset and not as empty.
  if (saved) setenv("SHELL", kept.c_str(), 1);
  else unsetenv("SHELL");
}

TEST(Shell, ParseEnvKeepsOrderAndDropsBadEntries) {
  using Pairs = std::vector<EnvPair>;
  // The text contains NUL bytes, so its length of 47 is passed explicitly. Each entry splits at
  // its first "=", giving A the value "b=c". Entries with no name, no "=", or a line break in the
  // name are dropped, while a line break in a value is kept. A appears twice and both entries
  // stay, in order.
  EXPECT_EQ(parse_env(std::string("A=b=c\0=x\0novalue\0B=two\nlines\0A=again\0bad\nname=1\0", 47)),
            (Pairs{{"A", "b=c"}, {"B", "two\nlines"}, {"A", "again"}}));
  EXPECT_EQ(parse_env(""), Pairs{});
  EXPECT_EQ(parse_env(std::string("E=\0", 3)), (Pairs{{"E", ""}}));
}

TEST(Shell, AgentVariablesAreNamedByPrefix) {
  // The last three are each one letter short of a prefix and must not match.
  for (const char* name : {"CLAUDE", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CODEX_SANDBOX", "CODEX_SANDBOX_NETWORK",
                           "GROK_SESSION", "GROK_SESSION_ID", "CLAUD", "GROK_SESSIO", "CODEX_SANDBO"})
    setenv(name, "1", 1);
  // Names are searched for one by one rather than comparing the whole list, since the environment
  // of the test run may hold more of them.
  auto names = inherited_agent_vars();
  for (const char* name : {"CLAUDE", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CODEX_SANDBOX", "CODEX_SANDBOX_NETWORK",
                           "GROK_SESSION", "GROK_SESSION_ID"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  for (const char* name : {"CLAUD", "GROK_SESSIO", "CODEX_SANDBO"})
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name;
  for (const char* name : {"CLAUDE", "CLAUDE_CODE_ENTRYPOINT", "CODEX_SANDBOX", "CODEX_SANDBOX_NETWORK", "GROK_SESSION",
                           "GROK_SESSION_ID", "CLAUD", "GROK_SESSIO", "CODEX_SANDBO"})
    unsetenv(name);
}

TEST(Shell, LoginCaptureReadsAfterTheMarkerWithoutAgentVariables) {
  TempFolder temp;
  std::string shell = fake_login_shell(temp, "/login/bin");
  setenv("CLAUDE_CODE_SSE_PORT", "1", 1);
  setenv("CLAUD", "kept", 1);
  auto pairs = read_login_env(shell);
  unsetenv("CLAUDE_CODE_SSE_PORT");
  unsetenv("CLAUD");
  EXPECT_EQ(file_bytes(temp / "args"), "-lc\nprintf __LUMRA_IDE_ENV__; /usr/bin/env -0\n");
  // Returns the first entry of that name, or nothing if there is none.
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, v] : pairs)
      if (n == name) return v;
    return std::nullopt;
  };
  EXPECT_EQ(value("PATH"), "/login/bin");  // not the noise printed before the marker
  EXPECT_EQ(value("A"), std::nullopt);
  EXPECT_EQ(value("CLAUD"), "kept");
  EXPECT_EQ(value("CLAUDE_CODE_SSE_PORT"), std::nullopt);
}

TEST(Shell, LoginCaptureIsEmptyWithoutMarkerOrShell) {
  TempFolder temp;
  put_script(temp / "quiet-shell", "echo PATH=/x");
  // The output looks like a variable, but without the marker none of it may be used. A shell that
  // cannot be started gives the same empty answer.
  EXPECT_TRUE(read_login_env(temp / "quiet-shell").empty());
  EXPECT_TRUE(read_login_env(temp / "missing-shell").empty());
}

TEST(Shell, LoginShellThatHangsIsEndedWithWhatItStarted) {
  TempFolder temp;
  // Start-up files that leave a program running and never finish themselves.
  std::string shell = temp / "hanging-shell";
  const std::string started = shell_quote(temp / "started");
  // The process id is written to another name and then moved, so once `started` exists it holds
  // the complete number. The script then sleeps far beyond the limit.
  put_script(shell, "sleep 300 &\necho $! > " + started + ".new && mv " + started + ".new " + started + "\nsleep 300");
  // A starved machine may not get the shell as far as its program within the limit:
  // longer ones are tried until it did.
  for (int seconds : {2, 10, 60}) {
    EXPECT_TRUE(read_login_env(shell, std::chrono::seconds(seconds)).empty());
    if (!std::filesystem::exists(temp / "started")) continue;
    // The background program is a process of its own, so ending just the shell would leave it
    // running.
    EXPECT_TRUE(test::ends_soon(std::stoi(file_bytes(temp / "started")))) << "what the login shell started outlived it";
    return;
  }
  FAIL() << "the login shell never started its program";
}

TEST(Shell, SearchPathAssembly) {
  // login, own, home
  EXPECT_EQ(assemble_search_path("/home/u/bin:/usr/bin", "/usr/bin:/snap/bin", "/home/u"),
            "/home/u/bin:/usr/bin:/snap/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin:"
            "/home/u/.lumra/bin:/home/u/.local/bin:/home/u/.grok/bin:/home/u/.codex/bin:/home/u/.cargo/bin");
  // Empty parts vanish. Folders are compared as text, so "/usr/bin/" and "/usr/bin" both stay.
  // Without a home there are no home folders.
  EXPECT_EQ(assemble_search_path("/usr/bin/::/a:", std::nullopt, std::nullopt),
            "/usr/bin/:/a:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  // An empty home still counts as one and gives folders directly below "/".
  EXPECT_EQ(assemble_search_path(std::nullopt, std::nullopt, ""),
            "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:"
            "/.lumra/bin:/.local/bin:/.grok/bin:/.codex/bin:/.cargo/bin");
}

TEST(Shell, LoginPathFromAFakeLoginShell) {
  TempFolder temp;
  ChildRun setup;
  setup.env = {{"SHELL", fake_login_shell(temp, "/home/u/bin:/usr/bin")}, {"PATH", "/usr/bin:/snap/bin"},
               {"HOME", "/home/u"}};
  EXPECT_EQ(run_child("login_path", setup),
            "/home/u/bin:/usr/bin:/snap/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin:"
            "/home/u/.lumra/bin:/home/u/.local/bin:/home/u/.grok/bin:/home/u/.codex/bin:/home/u/.cargo/bin");
  // The capture supplied a usable PATH, so the shell was not asked a second time.
  EXPECT_EQ(file_bytes(temp / "runs"), "run\n");
}

TEST(Shell, BlankLoginPathAsksTheShellAgainAndUsesUserProfile) {
  TempFolder temp;
  // The capture reports a blank PATH first and a usable one second; only the
  // fallback query's answer counts.
  std::string shell = temp / "blank-shell";
  // The capture is recognised by 'env -0' in its command and gets a PATH of two spaces, then
  // /second. Any other command is the fallback query, whose padded answer must be trimmed to
  // /from/fallback.
  put_script(shell, "echo run >> " + shell_quote(temp / "runs") + "\n" +
                          "case \"$2\" in *'env -0'*) printf '__LUMRA_IDE_ENV__PATH=  \\0PATH=/second\\0';;\n"
                          "*) printf '  /from/fallback \\n';; esac");
  ChildRun setup;
  setup.env = {{"SHELL", shell}, {"PATH", "/own"}, {"USERPROFILE", "/w"}};
  // HOME is removed by run_child's defaults, so USERPROFILE provides the home folders below /w.
  EXPECT_EQ(run_child("login_path", setup),
            "/from/fallback:/own:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:"
            "/w/.lumra/bin:/w/.local/bin:/w/.grok/bin:/w/.codex/bin:/w/.cargo/bin");
  EXPECT_EQ(file_bytes(temp / "runs"), "run\nrun\n");
}

TEST(Shell, ConcurrentCallersShareOneLoginShellRun) {
  TempFolder temp;
  ChildRun setup;
  // The half second keeps the first run going while the other threads arrive, so they have to wait
  // for it instead of starting their own.
  setup.env = {{"SHELL", fake_login_shell(temp, "/slow/bin", "sleep 0.5")}, {"PATH", "/usr/bin"}};
  std::string path = run_child("concurrent", setup);
  EXPECT_TRUE(path.starts_with("/slow/bin:/usr/bin:")) << path;
  EXPECT_EQ(file_bytes(temp / "runs"), "run\n");
}

TEST(Shell, CommandUsesTheLoginPathAndDropsAgentVariables) {
  TempFolder temp;
  std::string home = temp / "home";
  // Found only through the login path's home folders, not through our own PATH.
  put_script(home + "/.local/bin/lumra-probe", "exec /usr/bin/env");
  ChildRun setup;
  setup.env = {{"SHELL", fake_login_shell(temp, "/login/bin")},
               {"PATH", "/usr/bin:/bin"},
               {"HOME", home},
               {"LANG", "xx_YY.UTF-8"},
               {"CLAUDECODE", "1"},
               {"CLAUDE_CODE_ENTRYPOINT", "cli"},
               {"CODEX_SANDBOX", "seatbelt"},
               {"GROK_SESSION_ID", "7"},
               {"CLAUD", "kept"},
               {"LUMRA_SHELL_TEST_PROGRAM", "lumra-probe"}};
  // The added line break lets the first variable be matched as "\nNAME=" like the others.
  std::string env = "\n" + run_child("command", setup);
  EXPECT_NE(env.find("\nPATH=/login/bin:/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin:/usr/sbin:/sbin:" + home +
                     "/.lumra/bin:" + home + "/.local/bin:" + home + "/.grok/bin:" + home + "/.codex/bin:" + home +
                     "/.cargo/bin\n"),
            std::string::npos)
      << env;
  EXPECT_NE(env.find("\nLANG=xx_YY.UTF-8\n"), std::string::npos);
  EXPECT_NE(env.find("\nCLAUD=kept\n"), std::string::npos);
  for (const char* gone : {"\nCLAUDECODE=", "\nCLAUDE_CODE_ENTRYPOINT=", "\nCODEX_SANDBOX=", "\nGROK_SESSION_ID="})
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
}

TEST(Shell, WhichRules) {
  TempFolder temp;
  // Lies in the first folder and is found before the script in b: the search does not look at the
  // execute permission.
  put_file(temp / "a/tool", "first, not executable");
  put_script(temp / "b/tool", "true");
  std::filesystem::create_directories(temp / "a/folder-only");
  symlink((temp / "nowhere").c_str(), (temp / "a/broken").c_str());
  symlink((temp / "b/tool").c_str(), (temp / "a/linked").c_str());
  const std::string search = temp / "a:" + temp / "b";
  EXPECT_EQ(which_in("tool", search), temp / "a/tool");
  EXPECT_EQ(which_in("folder-only", search), std::nullopt);
  EXPECT_EQ(which_in("broken", search), std::nullopt);
  // A link is returned under its own path, not under that of its target.
  EXPECT_EQ(which_in("linked", search), temp / "a/linked");
  // An absolute name ignores the search path, while the relative "b/tool" on the next line is
  // joined to the folder searched.
  EXPECT_EQ(which_in(temp / "b/tool", "/nonexistent"), temp / "b/tool");
  EXPECT_EQ(which_in("b/tool", temp.path()), temp / "b/tool");
  EXPECT_EQ(which_in("missing", search), std::nullopt);
  // Length 6 keeps the NUL in the name. Cut off at the NUL it would read "tool" and be found.
  EXPECT_EQ(which_in(std::string("tool\0x", 6), search), std::nullopt);
}

TEST(Shell, TrimWhiteSpaceIsUnicodeAware) {
  EXPECT_EQ(trim_white_space(" \t\n/a b\r\n"), "/a b");
  // These are the UTF-8 forms of U+00A0, U+3000 and U+2003, which a check of single bytes for
  // ASCII white space would leave in place.
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80x\xE2\x80\x83"), "x");
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace lumra::shell
