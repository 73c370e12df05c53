// The agent tools through build/lumra-bridge: the provider list, the exact calls
// of the one-shot runs (fake tools on the login search path record what they
// got), the codex answer file, and Claude Code's session list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/json_writer.hpp"
#include "support/ai_home.hpp"

using lumra::Json;
using lumra::test::AiHome;
using lumra::test::run_bridge;
using ::testing::HasSubstr;

namespace {

using Args = std::vector<std::string>;

// Starts a new bridge process with the given home and returns only the `ok` part of its single
// reply. Replies are numbered from 1 in request order. A reply holding `err` has no `ok` member,
// so `at` throws and the test fails there instead of comparing against null.
Json providers_reply(const AiHome& home) {
  auto run = run_bridge({{"ai_providers"}}, home.setup());
  return Json::parse(run.outcome(1)).at("ok");
}

TEST(AiTools, ProvidersWithNothingSetUp) {
  AiHome home;
  Json rows = providers_reply(home);
  // Comparing the compact text pins the order of rows and of members as well as their values. The
  // adjacent raw literals join without a separator, so a line break in the source adds nothing to
  // the expected text.
  EXPECT_EQ(lumra::compact(rows),
            R"([{"id":"lumra","name":"Lumra AI","kind":"cli","available":false,"detail":"`lumra` is not installed. )"
            R"(Install it from this tab, or run `curl -fsSL https://lumra.dev/install.sh | sh`."},)"
            R"({"id":"claude","name":"Claude Code","kind":"cli","available":false,"detail":"`claude` is not on your )"
            R"(PATH. Install the CLI and sign in from a terminal."},)"
            R"({"id":"codex","name":"Codex","kind":"cli","available":false,"detail":"`codex` is not on your PATH. )"
            R"(Install the CLI and sign in from a terminal."},)"
            R"({"id":"grok","name":"Grok","kind":"cli","available":false,"detail":"`grok` is not on your PATH. )"
            R"(Install the CLI and sign in from a terminal."},)"
            R"({"id":"openrouter","name":"OpenRouter","kind":"api","available":false,)"
            R"("detail":"Add an API key in Settings."}])");
}

TEST(AiTools, ProvidersFollowTheSearchPathAndTheKey) {
  AiHome home;
  home.fake_tool("claude", "");
  home.fake_tool("lumra", "");
  // Found without its execute permission; starting it is what fails.
  lumra::test::put_file(home.bin() + "/codex", "");
  // Each entry pairs the settings with the expected `available` and `detail` of the openrouter
  // row. A key of blanks and a tab counts as no key. With a key present the model becomes the
  // detail exactly as stored: " x " keeps its blanks, and an empty model leaves the detail empty
  // while the row is still available.
  const std::pair<Json, std::pair<bool, std::string>> gateway[] = {
      {{{"openrouter_api_key", " \t "}}, {false, "Add an API key in Settings."}},
      {{{"openrouter_api_key", "sk"}, {"openrouter_model", " x "}}, {true, " x "}},
      {{{"openrouter_api_key", "sk"}, {"openrouter_model", ""}}, {true, ""}},
  };
  for (const auto& [settings, expected] : gateway) {
    // Only the settings change between passes. The tool files stay, so the first four rows must
    // come out the same each time.
    home.settings(settings);
    Json rows = providers_reply(home);
    // This must stop the test on failure, because the lines below index up to row 4.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0]["detail"], home.bin() + "/lumra");
    EXPECT_EQ(rows[1]["detail"], home.bin() + "/claude");
    EXPECT_EQ(rows[2]["available"], true);
    // grok is the one tool with no file in the folder, so its row shows that a lookup miss is
    // still reported beside three hits.
    EXPECT_EQ(rows[3]["available"], false);
    EXPECT_EQ(rows[4]["available"], expected.first) << settings;
    EXPECT_EQ(rows[4]["detail"], expected.second) << settings;
  }
  // The run uses the same codex file that was listed as available above, so the permission error
  // surfaces here, with the tool name in quotes and the system's error number.
  auto run = run_bridge({{"ai_complete", {{"provider", "codex"}, {"prompt", "p"}, {"cwd", "/"}}}}, home.setup());
  EXPECT_EQ(run.error(1), "cannot start \"codex\": Permission denied (os error 13)");
}

// One run of `ai_complete` and the call the tool must receive. Besides "{folder}", `args` may hold
// "{answer}", which the test replaces with the path the tool was really given.
struct CallCase {
  // Also names the fake tool's file, so the row and the recorded call belong together.
  std::string provider;
  Json model;        // the `model` argument; null leaves it out
  Json settings;
  std::string cwd;   // "project", "file", "" or "missing"
  Args args;         // with "{folder}" for the folder given to the tool
  // False for the grok rows, where the prompt is the last argument after `-p` and standard input
  // must be empty.
  bool prompt_on_stdin;
};

// The rows cover how the model is picked. A model argument is trimmed and beats the settings: "
// sonnet " gives "sonnet" although grok_model is "x". A blank argument or an empty setting leaves
// out `-m`, while a grok setting of " x " is passed untrimmed. claude falls back to "haiku" even
// when claude_model is "opus".
TEST(AiTools, OneShotCallsEachToolExactly) {
  // The line feed inside shows that the prompt reaches the tool whole, as one argument or as the
  // exact bytes of standard input.
  const std::string prompt = "Write the message\nfor this";
  const CallCase cases[] = {
      {"grok", nullptr, {{"grok_model", " x "}}, "project",
       {"--output-format", "plain", "--no-plan", "--disable-web-search", "--no-subagents", "--cwd", "{folder}", "-m",
        " x ", "-p", prompt},
       false},
      {"grok", "  ", Json::object(), "",
       {"--output-format", "plain", "--no-plan", "--disable-web-search", "--no-subagents", "--cwd", "/", "-p", prompt},
       false},
      {"grok", " sonnet ", {{"grok_model", "x"}}, "file",
       {"--output-format", "plain", "--no-plan", "--disable-web-search", "--no-subagents", "--cwd", "/", "-m",
        "sonnet", "-p", prompt},
       false},
      {"claude", nullptr, {{"claude_model", "opus"}}, "project",
       {"-p", "--output-format", "text", "--model", "haiku", "--tools", "", "--strict-mcp-config",
        "--disable-slash-commands", "--no-session-persistence"},
       true},
      {"claude", "sonnet", Json::object(), "missing",
       {"-p", "--output-format", "text", "--model", "sonnet", "--tools", "", "--strict-mcp-config",
        "--disable-slash-commands", "--no-session-persistence"},
       true},
      {"codex", nullptr, {{"codex_model", ""}}, "project",
       {"exec", "--skip-git-repo-check", "--ephemeral", "-s", "read-only", "--color", "never", "-C", "{folder}", "-o",
        "{answer}", "-"},
       true},
      {"codex", "sonnet", {{"codex_model", "m"}}, "",
       {"exec", "--skip-git-repo-check", "--ephemeral", "-s", "read-only", "--color", "never", "-C", "/", "-o",
        "{answer}", "-m", "sonnet", "-"},
       true},
  };
  for (const auto& c : cases) {
    // A new home for each row keeps one row's settings and recorded call from being read as
    // another's.
    AiHome home;
    std::filesystem::create_directories(home.path() + "/project");
    lumra::test::put_file(home.path() + "/file", "");
    home.settings(c.settings);
    home.fake_tool(c.provider, "printf '  the answer \\n\\n'");
    // An empty folder has to stay empty; joined to the home path it would name a real directory
    // and the fallback to "/" would go untested.
    std::string cwd = c.cwd.empty() ? "" : home.path() + "/" + c.cwd;
    Json args = {{"provider", c.provider}, {"prompt", prompt}, {"cwd", cwd}};
    if (!c.model.is_null()) args["model"] = c.model;
    // CLAUDECODE is set for the bridge itself so that its absence from the tool's environment,
    // checked below, proves it was removed on the way.
    auto run = run_bridge({{"ai_complete", args}}, home.setup({{"CLAUDECODE", "1"}}));
    SCOPED_TRACE(c.provider + " " + lumra::compact(args));
    EXPECT_EQ(run.outcome(1), R"({"ok":"the answer"})");

    auto call = home.call(c.provider);
    // Only "project" is an existing directory. A regular file, a missing path and an empty string
    // all make the tool run in "/".
    const std::string folder = c.cwd == "project" ? cwd : "/";
    Args expected = c.args;
    for (auto& arg : expected) {
      if (arg == "{folder}") arg = folder;
      // The answer path differs from run to run, so it is copied from the recorded call: "exec" is
      // index 0, "-o" index 9 and the path index 10. With a shorter call the placeholder becomes
      // empty and the comparison below reports the difference instead of reading past the end.
      if (arg == "{answer}") arg = call.args.size() > 10 ? call.args[10] : "";
    }
    EXPECT_EQ(call.args, expected);
    EXPECT_EQ(call.cwd, folder);
    EXPECT_EQ(call.stdin_text, c.prompt_on_stdin ? prompt : "");
    EXPECT_EQ(call.env.find("\nCLAUDECODE="), std::string::npos);
    // Comparing two booleans checks both directions: the variable must be there for claude and
    // must be absent for grok and codex.
    EXPECT_EQ(call.env.find("\nMAX_THINKING_TOKENS=0\n") != std::string::npos, c.provider == "claude");
  }
}

TEST(AiTools, UnknownProvidersAreRefused) {
  AiHome home;
  // "lumra" has a row in the provider list but cannot be used for one-shot runs. Names match with
  // their case, so "Claude" is unknown, and an empty name is reported like any other. The last
  // request has a known provider and fails on the absent `cwd` instead.
  auto run = run_bridge({{"ai_complete", {{"provider", "lumra"}, {"prompt", "p"}, {"cwd", "/"}}},
                         {"ai_complete", {{"provider", "Claude"}, {"prompt", "p"}, {"cwd", "/"}, {"model", nullptr}}},
                         {"ai_complete", {{"provider", ""}, {"prompt", "p"}, {"cwd", "/"}}},
                         {"ai_complete", {{"provider", "claude"}, {"prompt", "p"}}}},
                        home.setup());
  EXPECT_EQ(run.error(1), "unknown provider lumra");
  EXPECT_EQ(run.error(2), "unknown provider Claude");
  EXPECT_EQ(run.error(3), "unknown provider ");
  EXPECT_EQ(run.error(4), "invalid args `cwd` for command `ai_complete`: command ai_complete missing required key cwd");
}

// The answer file wins when it holds text, and its text is trimmed. A blank file, no file, or
// bytes that are not UTF-8 (octal 377 376) fall back to trimmed standard output.
TEST(AiTools, CodexAnswerFileThenStandardOutput) {
  // $11 is the answer file.
  const std::pair<std::string, std::string> cases[] = {
      {"printf '  from the file \\n' > \"${11}\"; echo stdout", "from the file"},
      {"printf ' \\n\\t' > \"${11}\"; echo ' stdout '", "stdout"},
      {"echo ' stdout '", "stdout"},
      {"printf '\\377\\376' > \"${11}\"; echo stdout", "stdout"},
      // Only a regular file of our own counts: a link the tool left there is not followed.
      {"echo planted > \"$HOME/planted\"; ln -s \"$HOME/planted\" \"${11}\"; echo stdout", "stdout"},
  };
  for (const auto& [body, answer] : cases) {
    AiHome home;
    // The folder is gone once the run ends, so its mode has to be recorded by the tool while it
    // runs. The tool's $HOME is the `home` folder inside the test's home, where the file is read
    // back below.
    home.fake_tool("codex", "stat -c %a \"$(dirname \"${11}\")\" > \"$HOME/mode\"\n" + body);
    auto run = run_bridge({{"ai_complete", {{"provider", "codex"}, {"prompt", "p"}, {"cwd", "/"}}}}, home.setup());
    EXPECT_EQ(run.outcome(1), (Json{{"ok", answer}}.dump())) << body;
    auto call = home.call("codex");
    ASSERT_GT(call.args.size(), 10u);
    EXPECT_TRUE(call.args[10].starts_with(home.tmp() + "/lumra-ide-codex-")) << call.args[10];
    EXPECT_EQ(lumra::test::file_bytes(home.path() + "/home/mode"), "700\n");
    // Both the answer file and its folder must be removed, whichever source the answer came from
    // and also when the tool put a link there.
    EXPECT_TRUE(std::filesystem::is_empty(home.tmp())) << body;
  }
}

// Blank output with exit status 0 is a success with an empty answer. With a failing status the
// trimmed error output is the message, and neither standard output nor a partly written answer
// file is used in its place.
TEST(AiTools, FailuresReportTheToolsOwnWords) {
  AiHome home;
  home.fake_tool("grok", "printf '  \\n'");
  home.fake_tool("claude", "echo ' out ' ; echo '  the complaint  ' >&2; exit 3");
  home.fake_tool("codex", "printf 'half an answer' > \"${11}\"; exit 1");
  auto run = run_bridge({{"ai_complete", {{"provider", "grok"}, {"prompt", "p"}, {"cwd", "/"}}},
                         {"ai_complete", {{"provider", "claude"}, {"prompt", "p"}, {"cwd", "/"}}},
                         {"ai_complete", {{"provider", "codex"}, {"prompt", "p"}, {"cwd", "/"}}}},
                        home.setup());
  EXPECT_EQ(run.outcome(1), R"({"ok":""})");
  EXPECT_EQ(run.error(2), "the complaint");
  EXPECT_EQ(run.error(3), "");
  // The error text of the third run is empty, so this confirms that the reply really is an error.
  EXPECT_TRUE(run.replies.at(3).contains("err"));
  // The answer folder goes also after a failed run.
  EXPECT_TRUE(std::filesystem::is_empty(home.tmp()));
}

TEST(AiTools, ClaudeSessionsFromTheTool) {
  AiHome home;
  // The second session has only an id: absent texts become "" and an absent start time becomes 0.
  // `startedAt` is renamed in the reply, unknown members are dropped, and white space around the
  // list is accepted.
  home.fake_tool("claude",
                 "printf ' [{\"id\":\"s1\",\"name\":\"Fix\",\"cwd\":\"/p\",\"state\":\"running\",\"startedAt\":17,"
                 "\"other\":{\"a\":[1]}}, {\"id\":\"s2\"}]\\n'");
  auto run = run_bridge({{"ai_claude_sessions"}}, home.setup());
  EXPECT_EQ(run.outcome(1),
            R"({"ok":[{"id":"s1","name":"Fix","cwd":"/p","state":"running","started_at":17},)"
            R"({"id":"s2","name":"","cwd":"","state":"","started_at":0}]})");
  auto call = home.call("claude");
  EXPECT_EQ(call.args, (Args{"agents", "--json", "--all"}));

  home.fake_tool("claude", "echo 'error: unknown command agents' >&2; exit 2");
  run = run_bridge({{"ai_claude_sessions"}}, home.setup());
  EXPECT_EQ(run.error(1), "error: unknown command agents");
  // Exit status 0 with output that is not JSON must still be an error. Only the prefix naming the
  // command is checked, which leaves the wording after it open.
  home.fake_tool("claude", "echo 'Usage: claude [options]'");
  run = run_bridge({{"ai_claude_sessions"}}, home.setup());
  EXPECT_THAT(run.error(1), HasSubstr("claude agents --json: "));
}

}  // namespace
