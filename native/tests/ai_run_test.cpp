// run_with_input against real child programs: how an ending becomes an answer or
// an error text, the time limit that ends the whole group, a helper left holding
// the output, the output bound, and the Claude session list's strict reading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "ai/ai.hpp"
#include "core/json_writer.hpp"
#include "main/states.hpp"
#include "support/recording_host.hpp"
#include "support/temp_folder.hpp"

namespace ai = lumra::ai;
using lumra::platform::Command;
using lumra::test::file_bytes;
using lumra::test::put_script;
using lumra::test::TempFolder;

namespace {

class AiRun : public ::testing::Test {
 protected:
  // The program ignores SIGPIPE; so does this test (a tool may stop reading).
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }

  Command script(std::string_view body) {
    std::string path = temp / ("tool" + std::to_string(++scripts));
    put_script(path, body);
    return Command(path);
  }
  std::string pid_file() const { return temp / "helper.pid"; }

  // Waits (bounded) until the helper whose pid the tool wrote has ended (a
  // zombie nobody reaped yet counts as ended).
  bool helper_gone() {
    pid_t helper = std::stoi(file_bytes(pid_file()));
    for (int i = 0; i < 500; ++i) {
      std::string stat = file_bytes("/proc/" + std::to_string(helper) + "/stat");
      auto state = stat.rfind(") ");
      if (state == std::string::npos || stat[state + 2] == 'Z') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(helper, SIGKILL);
    return false;
  }

  TempFolder temp;
  int scripts = 0;
};

TEST_F(AiRun, EndingsBecomeAnswersOrErrorTexts) {
  const std::string long_error(5000, 'e');
  std::string wide;
  for (int i = 0; i < 2500; ++i) wide += "\xC3\xA9";  // é, two bytes each
  const std::pair<std::string, std::expected<std::string, std::string>> cases[] = {
      {"printf '  untrimmed \\n'", "  untrimmed \n"},
      {"printf 'bad \\377 byte'", "bad \xEF\xBF\xBD byte"},
      {"exit 1", std::unexpected("")},
      {"echo ' only out '; exit 3", std::unexpected("only out")},
      {"echo out; printf '  %s  ' " + long_error + " >&2; exit 1", std::unexpected(long_error.substr(0, 2000))},
      {"printf '%s' " + wide + " >&2; exit 1", std::unexpected(wide.substr(0, 4000))},
      {"echo dying >&2; kill -9 $$", std::unexpected("dying")},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(ai::run_with_input(script(body), std::nullopt), expected) << body;
}

TEST_F(AiRun, InputReachesTheToolWhileItsOutputIsRead) {
  // Larger than a pipe holds both ways: the input is fed while the output drains.
  std::string input(1 << 20, 'x');
  EXPECT_EQ(ai::run_with_input(script("cat"), input), input);
  // A tool that never reads its input is no failure of ours.
  EXPECT_EQ(ai::run_with_input(script("echo done"), input), "done\n");
  EXPECT_EQ(ai::run_with_input(script("cat"), std::nullopt), "");
}

TEST_F(AiRun, ToolsThatCannotStart) {
  EXPECT_EQ(ai::run_with_input(Command(temp / "missing"), std::nullopt),
            std::unexpected("cannot start \"" + temp / "missing" + "\": No such file or directory (os error 2)"));
  lumra::test::put_file(temp / "plain", "echo hi\n");
  EXPECT_EQ(ai::run_with_input(Command(temp / "plain"), std::nullopt),
            std::unexpected("cannot start \"" + temp / "plain" + "\": Permission denied (os error 13)"));
}

// A starved machine may not get the tool as far as its helper within a short limit;
// longer ones are tried until it did, so that the limit is what is tested.
TEST_F(AiRun, TheTimeLimitEndsTheWholeGroup) {
  const std::string pids = lumra::test::shell_quote(pid_file());
  auto tool = script("sleep 60 & echo $! > " + pids + ".new && mv " + pids + ".new " + pids + "; echo partial; wait");
  for (int limit : {300, 1'000, 5'000, 30'000}) {
    EXPECT_EQ(ai::run_with_input(tool, std::nullopt, {.total = std::chrono::milliseconds(limit)}),
              std::unexpected(std::string(ai::timed_out_text)));
    if (!std::filesystem::exists(pid_file())) continue;
    EXPECT_TRUE(helper_gone());
    return;
  }
  FAIL() << "the tool never started its helper";
}

TEST_F(AiRun, AHelperHoldingTheOutputDoesNotHoldTheRun) {
  auto tool = script("echo answer; sleep 60 & echo $! > " + lumra::test::shell_quote(pid_file()));
  EXPECT_EQ(ai::run_with_input(tool, std::nullopt, {.drain = std::chrono::milliseconds(200)}), "answer\n");
  // Left to run: it is the tool's, not ours.
  EXPECT_EQ(::kill(std::stoi(file_bytes(pid_file())), SIGKILL), 0);
}

TEST_F(AiRun, OutputBeyondTheBoundEndsTheTool) {
  auto tool = script("sleep 60 & echo $! > " + lumra::test::shell_quote(pid_file()) +
                     "; head -c 70000000 /dev/zero >&2; wait");
  EXPECT_EQ(ai::run_with_input(tool, std::nullopt), std::unexpected(std::string(ai::output_too_large_text)));
  EXPECT_TRUE(helper_gone());
}

// Nobody waits for the answer once the program, or the page that asked, is gone:
// the run ends with whatever its shell started.
TEST_F(AiRun, TheExitAndTheEndOfThePageEndARunStillGoingWithItsGroup) {
  const std::pair<const char*, std::function<void(lumra::App&)>> endings[] = {
      {"exit", lumra::on_final_exit},
      {"page", lumra::end_page_work},
  };
  for (const auto& [name, end] : endings) {
    std::filesystem::remove(pid_file());
    const std::string pids = lumra::test::shell_quote(pid_file());
    // Its input ends once the run is entered among those the exit ends: only then does it
    // write, and the numbers come last.
    auto tool = script("cat >/dev/null; echo partial; sleep 60 & echo $! > " + pids + ".new && mv " + pids + ".new " +
                       pids + "; wait");
    auto answer = std::async(std::launch::async, [&] { return ai::run_with_input(tool, std::string()); });
    for (int i = 0; i < 6000 && !std::filesystem::exists(pid_file()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(pid_file())) << name;
    lumra::test::RecordingHost host;
    auto app = lumra::make_app(host);
    end(*app);
    EXPECT_EQ(answer.get(), std::unexpected(std::string("partial"))) << name;
    EXPECT_TRUE(helper_gone()) << name;
  }
}

TEST(ClaudeSessions, StrictReading) {
  const std::pair<std::string, std::expected<std::string, std::string>> cases[] = {
      {"[]", "[]"},
      {" \n[ {\"name\":\"n\",\"id\":\"a\"} ]\n ", R"([{"id":"a","name":"n","cwd":"","state":"","started_at":0}])"},
      {R"([{"startedAt":18446744073709551615,"started_at":"x","more":[{"id":5}],"state":"s"}])",
       R"([{"id":"","name":"","cwd":"","state":"s","started_at":18446744073709551615}])"},
      {R"([{"id":"a","name":null}])", std::unexpected("invalid type: null, expected a string at line 1 column 22")},
      {"[{\"id\":\"a\",\n\"startedAt\":-4}]", std::unexpected("invalid value: integer `-4`, expected u64 at line 2 column 14")},
      {R"([{"startedAt":1.5}])", std::unexpected("invalid type: floating point `1.5`, expected u64 at line 1 column 17")},
      {R"([{"cwd":{}}])", std::unexpected("invalid type: map, expected a string at line 1 column 9")},
      {R"([{"id":"a","id":"b"}])", std::unexpected("duplicate field `id` at line 1 column 15")},
      {R"([{"id":"a"},5])", std::unexpected("invalid type: integer `5`, expected struct ClaudeSession at line 1 column 14")},
      {R"({"sessions":[]})", std::unexpected("invalid type: map, expected a sequence at line 1 column 1")},
  };
  for (const auto& [output, expected] : cases) {
    auto read = ai::parse_sessions(output);
    if (expected) {
      ASSERT_TRUE(read) << output << ": " << read.error();
      EXPECT_EQ(lumra::compact(ai::to_json(*read)), *expected) << output;
    } else {
      ASSERT_FALSE(read) << output;
      EXPECT_EQ(read.error(), "claude agents --json: " + expected.error()) << output;
    }
  }
  for (const char* broken : {"Usage: claude", "[] []", "[{\"id\":\"a\""}) {
    auto read = ai::parse_sessions(broken);
    ASSERT_FALSE(read) << broken;
    EXPECT_THAT(read.error(), ::testing::StartsWith("claude agents --json: parse error at line 1, column ")) << broken;
  }
}

}  // namespace
