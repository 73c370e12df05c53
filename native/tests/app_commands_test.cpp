/*
 * Sends `app_info`, `ui_log` and a few faulty requests to a bridge process and checks the JSON
 * replies and the lines written to its error output. The batch tests use `run_bridge`, whose
 * replies are looked up by request number starting at 1. The login shell test keeps a
 * `BridgeSession` open instead, because it has to act while one reply is still pending. A
 * `BridgeSetup` lists the variables to set first and then the names to remove from the
 * environment.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/app.hpp"
#include "platform/fd.hpp"
#include "support/bridge_runner.hpp"
#include "support/temp_folder.hpp"

using lumra::Json;
using lumra::test::BridgeSetup;
using lumra::test::run_bridge;

namespace {
// The check does not stop the function, since gtest's ASSERT macros need a void return type. If
// the reply is missing, the bridge's error output is shown and the caller goes on with null.
Json info_with(const BridgeSetup& setup) {
  auto run = run_bridge({{"app_info"}}, setup);
  EXPECT_TRUE(run.replies.count(1)) << run.errors;
  return run.replies[1]["ok"];
}
}  // namespace

TEST(AppInfo, ReportsTheBuildAndTheEnvironment) {
  auto info = info_with({{{"HOME", "/home/ana"}, {"SHELL", "/bin/fish"}}, {"LUMRA_IDE_SELFTEST", "APPIMAGE"}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  // A vector comparison, so the order of the members is part of the contract too.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "home", "shell", "path", "selftest", "os", "updates"}));
  EXPECT_EQ(info["version"], "0.1.0-build.35");
  EXPECT_EQ(info["home"], "/home/ana");
  EXPECT_EQ(info["shell"], "/bin/fish");
  EXPECT_TRUE(info["path"].is_string());
  EXPECT_EQ(info["selftest"], false);
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["updates"], false);
}

// An empty LUMRA_IDE_SELFTEST and an APPIMAGE path that leads nowhere both count as set. An empty
// SHELL is treated as missing and gives /bin/zsh, whereas a missing HOME, or one that is not valid
// UTF-8, gives an empty text.
TEST(AppInfo, FlagsArePresenceAndMissingValuesAreEmpty) {
  auto info = info_with({{{"SHELL", ""}, {"LUMRA_IDE_SELFTEST", ""}, {"APPIMAGE", "/nowhere/at/all"}}, {"HOME"}});
  EXPECT_EQ(info["home"], "");
  EXPECT_EQ(info["shell"], "/bin/zsh");
  EXPECT_EQ(info["selftest"], true);
  EXPECT_EQ(info["updates"], true);
  EXPECT_EQ(info_with({{{"HOME", "/bad\xff"}}})["home"], "");
}

TEST(AppInfo, WaitsForTheLoginShellWithoutHoldingOtherCommands) {
  lumra::test::TempFolder temp;
  const std::string gate = temp / "gate";
  // Opening a FIFO for reading blocks until somebody opens it for writing, which holds the script
  // below at its first line without any sleeping or timing.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // A login shell that answers once the test opens the gate.
  lumra::test::put_script(temp / "shell", ": < " + lumra::test::shell_quote(gate) +
                                              "\nexport PATH=/from/login:/usr/bin\nexec /bin/sh -c \"$2\"");
  BridgeSetup setup;
  setup.env["SHELL"] = temp / "shell";
  lumra::test::BridgeSession bridge(setup);
  // The order matters: the slow request goes first, so the log reply arriving before it shows that
  // the wait does not block later commands.
  const int info = bridge.send("app_info");
  const int log = bridge.send("ui_log", R"({"level":"info","message":"meanwhile"})");
  EXPECT_EQ(Json::parse(bridge.next_line())["id"], log);
  // This open in turn waits until the script has the read end open, and then both sides continue.
  // Nothing needs to be written, because the script only opens the gate.
  lumra::platform::Fd opened(::open(gate.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  opened.close();
  Json answer = Json::parse(bridge.next_line());
  EXPECT_EQ(answer["id"], info);
  // The whole search path, the login shell's part included.
  const std::string path = answer["ok"]["path"];
  // The trailing colon requires more entries after the login shell's two, and the colons in the
  // next check require a whole entry in the middle of the path.
  EXPECT_TRUE(path.starts_with("/from/login:/usr/bin:")) << path;
  EXPECT_NE(path.find(":/opt/homebrew/bin:"), std::string::npos) << path;
}

// The level is free text, not a fixed set. Line feeds and trailing blanks in the message are kept,
// one line feed is added at the end, and an empty message still gives a line.
TEST(UiLog, WritesOnePrefixedLineAsGiven) {
  auto run = run_bridge({{"ui_log", {{"level", "warn"}, {"message", "first\nsecond  "}}},
                           {"ui_log", {{"level", "whatever"}, {"message", ""}}}});
  EXPECT_EQ(run.outcome(1), R"({"ok":null})");
  EXPECT_EQ(run.outcome(2), R"({"ok":null})");
  EXPECT_NE(run.errors.find("[ui:warn] first\nsecond  \n"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("[ui:whatever] \n"), std::string::npos);
}

TEST(UiLog, EscapesControlCharactersButLineFeedsAndTabs) {
  struct Case {
    const char* level;
    const char* message;
    const char* line;
  } cases[] = {
      {"error", "\x1b]0;owned\x07\x1b[2J", "[ui:error] \\u001b]0;owned\\u0007\\u001b[2J\n"},
      {"warn", "a\r\nb\tc\x7f", "[ui:warn] a\\u000d\nb\tc\\u007f\n"},
      {"info", "\u009b31m \u0085 \u00a0 \u00e9 \u2028", "[ui:info] \\u009b31m \\u0085 \u00a0 \u00e9 \u2028\n"},
      {"sel\x1b[1mftest", "\x01\x1f", "[ui:sel\\u001b[1mftest] \\u0001\\u001f\n"},
  };
  std::vector<lumra::test::BridgeRequest> requests;
  for (const auto& c : cases) requests.push_back({"ui_log", {{"level", c.level}, {"message", c.message}}});
  auto run = run_bridge(requests);
  for (const auto& c : cases) EXPECT_NE(run.errors.find(c.line), std::string::npos) << c.line << "\n" << run.errors;
  // Searches the whole error output, so a raw escape character fails the test even if the expected
  // escaped line is there as well.
  EXPECT_EQ(run.errors.find('\x1b'), std::string::npos);
}

// Command names match exactly, including case and a trailing blank. When both arguments are wrong,
// `level` is the one reported. Arguments that are not an object count as having no keys, so
// `app_info`, which reads none, still succeeds with an array.
TEST(BridgeDriver, UnknownNamesAndBadArgumentsHaveExactTexts) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* outcome;  // nullptr: any successful app_info
  } cases[] = {
      {"ui_Log", "{}", R"({"err":"Command ui_Log not found"})"},
      {"app_info ", "{}", R"({"err":"Command app_info  not found"})"},
      {"ui_log", R"({"message":"m"})",
       R"({"err":"invalid args `level` for command `ui_log`: command ui_log missing required key level"})"},
      {"ui_log", R"({"level":1.5,"message":7})",
       R"({"err":"invalid args `level` for command `ui_log`: invalid type: floating point `1.5`, expected a string"})"},
      {"ui_log", R"({"level":"info","message":null})",
       R"({"err":"invalid args `message` for command `ui_log`: invalid type: null, expected a string"})"},
      {"ui_log", R"("text")",
       R"({"err":"invalid args `level` for command `ui_log`: command ui_log missing required key level"})"},
      {"app_info", "[1,2,3]", nullptr},
      {"pick_folder", "{}", R"({"err":"receiving on a closed channel"})"},
  };
  std::vector<lumra::test::BridgeRequest> requests;
  for (const auto& c : cases) requests.push_back({c.cmd, Json::parse(c.args)});
  // A plain shell: app_info's login shell is not what this test is about.
  auto run = run_bridge(requests, {{{"SHELL", "/bin/sh"}}});
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].cmd);
    auto outcome = run.outcome(i + 1);
    // The values in `app_info` depend on the machine, so for that row only the start of a
    // successful reply is compared.
    if (cases[i].outcome)
      EXPECT_EQ(outcome, cases[i].outcome);
    else
      EXPECT_TRUE(outcome.starts_with(R"({"ok":{"version":)")) << outcome;
  }
}
