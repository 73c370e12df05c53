/*
 * Drives command dispatch end to end: a message goes in by name, a handler bound in a table runs
 * on the calling thread, the pool or a task worker, and one reply comes back through a callback.
 * Most tests bind small handlers of their own, hand the table to a bridge and read the reply text
 * through a blocking helper. Handlers are bound before the table is moved into the bridge.
 * Promises, latches and shared futures hold handlers at known points, so the order between threads
 * is fixed without sleeping. The last tests cover lock poisoning, a built-in text and event
 * encoding.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include "core/bridge.hpp"
#include "core/crash.hpp"
#include "core/poison.hpp"
#include "support/temp_folder.hpp"
#include "support/recording_host.hpp"
#include "main/states.hpp"

using namespace std::chrono_literals;
using lumra::Bridge;
using lumra::Call;
using lumra::CommandMessage;
using lumra::CommandTable;
using lumra::Json;
using lumra::Reply;
using lumra::Result;

namespace {

// Sends one command and waits for its one reply.
Reply call(Bridge& bridge, const std::string& name, Json args = Json::object()) {
  // The promise is shared because the callback may still be inside `set_value` on another thread
  // when `get` returns here; the callback's copy keeps it alive until then.
  auto reply = std::make_shared<std::promise<Reply>>();
  auto answer = reply->get_future();
  bool handled = bridge.dispatch(CommandMessage{name, std::move(args), false, [reply](Reply r) { reply->set_value(r); }});
  // A refused name gets no callback, so the failure is built here; waiting for one would only run
  // into the timeout.
  if (!handled) return {false, lumra::unknown_command_text(name)};
  // Running past ten seconds only records a failure; `get` below then goes on blocking until a
  // reply comes.
  EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
  return answer.get();
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lumra::crash::install_panic_log(std::filesystem::path(temp_.path()) / "crash");
  }
  // Runs before the members are destroyed, so the log path is dropped while the temporary folder
  // still exists.
  void TearDown() override {
    lumra::crash::install_panic_log(std::nullopt);
  }
  // If nothing was logged the file cannot be opened, and the result is an empty string.
  std::string crash_log() {
    std::ifstream in(std::filesystem::path(temp_.path()) / "crash" / "panic.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  lumra::test::TempFolder temp_;
  lumra::test::RecordingHost shell_;
  // Built from `shell_`, so it must stay declared after it; members are destroyed in reverse
  // order, which ends the app before its host and the folder.
  std::unique_ptr<lumra::App> app_ = lumra::make_app(shell_);
};

}  // namespace

TEST(CommandTable, HoldsTheFiftyFourCommandsInOrderWithTheirModes) {
  using lumra::Mode;
  // The command table in registration order. app_info is quick: until the login search
  // path is known it answers from a thread of its own, so its wait never holds the main loop.
  const std::pair<std::string_view, Mode> expected[] = {
      {"app_info", Mode::quick},      {"ui_log", Mode::quick},       {"settings_load", Mode::pool},
      {"settings_save", Mode::quick}, {"default_commit_instructions", Mode::quick},
      {"pick_folder", Mode::pool},    {"fs_resolve", Mode::pool},    {"fs_list", Mode::pool},
      {"fs_read", Mode::pool},        {"fs_write", Mode::pool},      {"fs_create", Mode::pool},
      {"fs_rename", Mode::pool},      {"fs_delete", Mode::pool},     {"fs_reveal", Mode::quick},
      {"open_external", Mode::quick}, {"fs_walk", Mode::pool},       {"fs_search", Mode::pool},
      {"fs_replace", Mode::pool},     {"lsp_servers", Mode::pool},   {"lsp_start", Mode::task},
      {"lsp_send", Mode::quick},      {"lsp_stop", Mode::task},      {"fs_watch", Mode::quick},
      {"git_status", Mode::pool},     {"git_stage", Mode::pool},     {"git_unstage", Mode::pool},
      {"git_discard", Mode::pool},    {"git_diff", Mode::pool},      {"git_diff_all", Mode::pool},
      {"git_show", Mode::pool},       {"git_commit", Mode::pool},    {"git_log", Mode::pool},
      {"git_branches", Mode::pool},   {"git_checkout", Mode::pool},  {"git_push", Mode::pool},
      {"git_pull", Mode::pool},       {"git_fetch", Mode::pool},     {"git_init", Mode::pool},
      {"pty_spawn", Mode::quick},     {"pty_write", Mode::quick},    {"pty_resize", Mode::quick},
      {"pty_kill", Mode::quick},      {"ai_providers", Mode::pool},  {"ai_complete", Mode::pool},
      {"ai_claude_sessions", Mode::pool}, {"ai_openrouter_models", Mode::pool},
      {"ai_openrouter_chat", Mode::quick}, {"ai_cancel", Mode::quick}, {"check_for_updates", Mode::task},
      {"window_close", Mode::quick},  {"unsaved_keep", Mode::quick}, {"unsaved_drop", Mode::quick},
      {"unsaved_list", Mode::quick},  {"unsaved_set_aside", Mode::quick},
  };
  CommandTable table;
  // Stops the test on a size mismatch, because the loop below indexes the table by the length of
  // the expected list.
  ASSERT_EQ(table.commands().size(), std::size(expected));
  // Indexed by the numeric value of the mode, so the three modes must have the values 0, 1 and 2.
  int counts[3] = {0, 0, 0};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(table.commands()[i].name, expected[i].first) << i;
    EXPECT_EQ(table.commands()[i].mode, expected[i].second) << expected[i].first;
    ++counts[static_cast<int>(expected[i].second)];
  }
  // lsp_send among them: it only queues; so do the copies of unsaved tabs, for their own thread.
  EXPECT_EQ(counts[static_cast<int>(Mode::quick)], 19);
  // The three counts add up to the whole table: 19 + 32 + 3 = 54.
  EXPECT_EQ(counts[static_cast<int>(Mode::pool)], 32);
  EXPECT_EQ(counts[static_cast<int>(Mode::task)], 3);
}

TEST_F(BridgeTest, NamesMatchExactly) {
  Bridge bridge(*app_, lumra::build_command_table());
  for (const char* name : {"Ui_log", "ui_log ", "", "uilog"}) {
    // Wrong case, a trailing space, an empty name and a missing underscore are each refused by the
    // return value alone; a callback that ran would fail the test.
    EXPECT_FALSE(bridge.dispatch(CommandMessage{name, Json::object(), false, [](Reply) { FAIL(); }})) << name;
  }
  EXPECT_TRUE(call(bridge, "ui_log", {{"level", "info"}, {"message", "m"}}).ok);
}

TEST_F(BridgeTest, UnbuiltCommandsSayWhichOne) {
  // Nothing is bound here, yet the name is known: dispatch accepts it and the failure arrives as a
  // reply, unlike an unknown name, which is refused outright.
  Bridge bridge(*app_, CommandTable{});
  auto reply = call(bridge, "git_push", Json::parse(R"({"repo":"/x"})"));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.body, "git_push is not built yet");
}

TEST_F(BridgeTest, CrashingPoolBodyBecomesTheJoinErrorAndIsLogged) {
  CommandTable table;
  int calls = 0;
  table.bind("git_log", [&calls](Call&) -> Result {
    // Only the first call throws, so the second one shows that the same handler still works after
    // a crash.
    if (++calls == 1) throw std::runtime_error("index out of range: \"7\"\n");
    return Json::array();
  });
  // An int is no `std::exception` and carries no text, so its reply must stop at "panicked" with
  // no message part.
  table.bind("git_show", [](Call&) -> Result { throw 42; });
  Bridge bridge(*app_, std::move(table));

  auto crashed = call(bridge, "git_log");
  EXPECT_FALSE(crashed.ok);
  EXPECT_TRUE(crashed.body.starts_with("task ")) << crashed.body;
  // The reply quotes the message and escapes it: the inner quotes become \" and the line break
  // becomes \n.
  EXPECT_TRUE(crashed.body.ends_with(" panicked with message \"index out of range: \\\"7\\\"\\n\""))
      << crashed.body;

  auto again = call(bridge, "git_log");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.body, "[]");

  auto no_text = call(bridge, "git_show");
  EXPECT_TRUE(no_text.body.starts_with("task ") && no_text.body.ends_with(" panicked")) << no_text.body;

  std::string log = crash_log();
  EXPECT_TRUE(log.starts_with("[unix ")) << log;
  // The log, unlike the reply, keeps the message raw, so its own line break comes before the " at
  // " that introduces the location.
  EXPECT_NE(log.find("] panic: index out of range: \"7\"\n at "), std::string::npos) << log;
  // This is the record for the thrown int: with no message to print, the location follows
  // directly.
  EXPECT_NE(log.find("] panic: panic at "), std::string::npos);
  EXPECT_TRUE(log.ends_with("\n\n"));
}

TEST_F(BridgeTest, TaskIdsCountUpPerTask) {
  CommandTable table;
  table.bind("git_log", [](Call&) -> Result { throw std::runtime_error("x"); });
  Bridge bridge(*app_, std::move(table));
  auto first = call(bridge, "git_log").body;
  auto second = call(bridge, "git_log").body;
  // Skips the five characters of "task " and reads digits up to the first other character: "task
  // 17 panicked" gives 17.
  auto id = [](const std::string& text) { return std::stoull(text.substr(5)); };
  // Holds only while nothing else starts a task on this app between the two calls.
  EXPECT_EQ(id(second), id(first) + 1);
}

TEST_F(BridgeTest, CrashingQuickCommandRepliesInsteadOfEndingTheProgram) {
  CommandTable table;
  table.bind("pty_write", [](Call&) -> Result { lumra::crash::panic("bad session"); });
  Bridge bridge(*app_, std::move(table));
  auto reply = call(bridge, "pty_write");
  EXPECT_TRUE(reply.body.ends_with(" panicked with message \"bad session\"")) << reply.body;
  EXPECT_NE(crash_log().find("panic: bad session at "), std::string::npos);
  // The logged location is the place that called `panic`, here this test file.
  EXPECT_NE(crash_log().find("bridge_test.cpp:"), std::string::npos);
}

TEST_F(BridgeTest, DecodingFailureRunsNothing) {
  CommandTable table;
  bool ran = false;
  table.bind("fs_create", [&ran](Call& c) -> Result {
    // Arguments are decoded by the handler itself, in this order. The path is fine, but `isDir`
    // holds the string "true", so `boolean` leaves the handler before `ran` is set.
    c.args.text("path");
    c.args.boolean("isDir");
    ran = true;
    return Json(nullptr);
  });
  Bridge bridge(*app_, std::move(table));
  auto reply = call(bridge, "fs_create", Json::parse(R"({"path":"/tmp/x","isDir":"true"})"));
  EXPECT_EQ(reply.body, "invalid args `isDir` for command `fs_create`: invalid type: string, expected a boolean");
  EXPECT_FALSE(ran);
}

// A quick command answers before dispatch returns, or takes its reply and answers
// once later from another thread. Decoding failures and crashes answer as anywhere else.
TEST_F(BridgeTest, QuickCommandsMayTakeTheirReplyToAnswerLater) {
  CommandTable table;
  std::vector<std::thread> later;
  // A quick body runs inside dispatch, on the test's own thread, so `later` needs no lock.
  table.bind("lsp_send", [&later](Call& call) -> Result {
    call.args.u64("id");
    auto body = call.args.text("body");
    if (body == "crash") throw std::runtime_error("at once");
    if (body == "fail") return std::unexpected(std::string("refused at once"));
    if (body == "later") {
      // Taking the reply out leaves null in the call, which tells the bridge that the answer comes
      // from elsewhere; the value returned below is then dropped.
      later.emplace_back([reply = std::exchange(*call.reply, nullptr)] { reply({true, R"("later")"}); });
      return Json("not sent");
    }
    return Json("at once " + body);
  });
  Bridge bridge(*app_, std::move(table));

  struct Case {
    Json args;
    bool ok;
    std::string body;
    bool answered_at_once;
  };
  const Case cases[] = {
      {{{"id", 1u}, {"body", "x"}}, true, R"("at once x")", true},
      {{{"id", 1u}, {"body", "fail"}}, false, "refused at once", true},
      {{{"id", 1u}, {"body", "later"}}, true, R"("later")", false},
      {{{"body", "x"}}, false, "invalid args `id` for command `lsp_send`: command lsp_send missing required key id", true},
  };
  for (const auto& c : cases) {
    // The reply and the thread that sent it.
    auto reply = std::make_shared<std::promise<std::pair<Reply, std::thread::id>>>();
    auto answer = reply->get_future();
    ASSERT_TRUE(bridge.dispatch(CommandMessage{"lsp_send", c.args, false, [reply](Reply r) {
                                                 // The thread id is taken inside the callback, where
                                                 // the current thread is the one that sends the
                                                 // reply.
                                                 reply->set_value({r, std::this_thread::get_id()});
                                               }}));
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto [got, sender] = answer.get();
    EXPECT_EQ(sender == std::this_thread::get_id(), c.answered_at_once) << c.args.dump();
    EXPECT_EQ(got.ok, c.ok) << c.args.dump();
    EXPECT_EQ(got.body, c.body);
  }
  // A thread still joinable when the vector is destroyed would end the program.
  for (auto& thread : later) thread.join();
  EXPECT_EQ(later.size(), 1u);

  auto crashed = call(bridge, "lsp_send", {{"id", 1u}, {"body", "crash"}});
  EXPECT_TRUE(crashed.body.ends_with(" panicked with message \"at once\"")) << crashed.body;
  EXPECT_NE(crash_log().find("panic: at once"), std::string::npos);
}

TEST_F(BridgeTest, PoolCommandsDoNotWaitForALongOne) {
  CommandTable table;
  std::promise<void> release;
  // A shared future can be copied into the handler and waited on by many calls at once, so a
  // single `set_value` frees them all.
  auto released = release.get_future().share();
  table.bind("git_pull", [released](Call&) -> Result {
    // The limit is longer than the ten seconds `call` waits: if the pool did not grow, the fetch
    // would fail first, and the pulls would then end by themselves instead of hanging the test.
    released.wait_for(20s);
    return Json("pulled");
  });
  table.bind("git_fetch", [](Call&) -> Result { return Json("fetched"); });
  Bridge bridge(*app_, std::move(table));

  // More long waits than there are runtime workers: the pool must grow.
  const unsigned long_ones = std::thread::hardware_concurrency() + 2;
  std::latch answered(long_ones);
  std::atomic<unsigned> pulled{0};
  for (unsigned i = 0; i < long_ones; ++i)
    bridge.dispatch(CommandMessage{"git_pull", Json::object(), false, [&](const Reply& r) {
                                     // Adds 1 for the right body and 0 otherwise, before the latch
                                     // counts down, so the total is complete once the wait below
                                     // ends.
                                     pulled += r.body == "\"pulled\"";
                                     answered.count_down();
                                   }});
  // Answered while the pulls are still held, since `release` is set only afterwards.
  EXPECT_EQ(call(bridge, "git_fetch").body, "\"fetched\"");
  release.set_value();
  // The callbacks refer to `answered` and `pulled`, so the test may not leave this scope before
  // they have run.
  answered.wait();
  EXPECT_EQ(pulled, long_ones);
}

TEST_F(BridgeTest, UnstartedTasksAreCancelledAtShutdown) {
  const unsigned workers = std::thread::hardware_concurrency();
  std::latch busy(workers);
  std::promise<void> release;
  auto released = release.get_future().share();
  CommandTable table;
  // `lsp_stop` is a task command, so its bodies occupy the runtime's own workers, taken here to be
  // one per hardware thread.
  table.bind("lsp_stop", [released, &busy](Call&) -> Result {
    busy.count_down();
    released.wait();
    return Json(nullptr);
  });
  Bridge bridge(*app_, std::move(table));
  for (unsigned i = 0; i < workers; ++i) bridge.dispatch(CommandMessage{"lsp_stop", Json::object(), false, [](Reply) {}});
  // Every task worker is inside a body now: the next task cannot start.
  busy.wait();
  std::promise<Reply> last;
  bridge.dispatch(CommandMessage{"lsp_stop", Json::object(), false, [&last](Reply r) { last.set_value(r); }});
  // Has to return while the bodies are still blocked, because they are released only at the end of
  // the test.
  app_->runtime().shutdown();
  // Read before the release, so no freed worker could have run the last task: its reply can only
  // come from the shutdown.
  auto reply = last.get_future().get();
  EXPECT_TRUE(reply.body.starts_with("task ") && reply.body.ends_with(" was cancelled")) << reply.body;
  release.set_value();
}

TEST_F(BridgeTest, ATaskOwnsWhatItRunsWhenTheDispatcherGoes) {
  // Counts the live copies of the handler's captures, outside them.
  static std::atomic<int> alive{0};
  struct Tracked {
    Tracked() { ++alive; }
    // Declaring the copy constructor suppresses the implicit move, so moving the handler copies
    // this object too and the count stays exact.
    Tracked(const Tracked&) { ++alive; }
    ~Tracked() { --alive; }
  };
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch started(1);
  std::promise<int> seen_alive;
  {
    CommandTable table;
    table.bind("git_log", [tracked = Tracked(), released, &started, &seen_alive](Call&) -> Result {
      started.count_down();
      released.wait();
      // `alive` is static and needs no capture, so reading it does not depend on the captures
      // being counted.
      seen_alive.set_value(alive.load());
      return Json::array();
    });
    Bridge bridge(*app_, std::move(table));
    bridge.dispatch(CommandMessage{"git_log", Json::object(), false, [](Reply) {}});
    // The scope may end only once the body is running; otherwise the test would cover a task that
    // had not started.
    started.wait();
  }
  // The dispatcher and its table are gone; the running task still holds its handler.
  release.set_value();
  // At least one rather than exactly one, as the task may hold more than one copy of the handler.
  EXPECT_GE(seen_alive.get_future().get(), 1);
}

TEST_F(BridgeTest, FolderChooserAnswers) {
  Bridge bridge(*app_, lumra::build_command_table());
  // C3 A9 is valid UTF-8 for U+00E9, while a lone FF is invalid and comes back as the replacement
  // character U+FFFD.
  shell_.answer_folder(std::optional<std::string>("/home/u/caf\xC3\xA9\xFF"));
  // A reply's text is ASCII: what is beyond it is escaped.
  EXPECT_EQ(call(bridge, "pick_folder").body, "\"/home/u/caf\\u00e9\\ufffd\"");
  // The two levels of optional differ: an empty inner one is a reply of null, while an empty outer
  // one, below, is a failure.
  shell_.answer_folder(std::optional<std::string>());
  EXPECT_EQ(call(bridge, "pick_folder").body, "null");
  shell_.answer_folder(std::nullopt);
  auto closed = call(bridge, "pick_folder");
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.body, "receiving on a closed channel");
}

TEST_F(BridgeTest, TheClosingAnswerReachesTheWindowAndOnlyItsTwoWordsDecode) {
  Bridge bridge(*app_, lumra::build_command_table());
  EXPECT_EQ(call(bridge, "window_close", {{"answer", "asking"}}).body, "null");
  EXPECT_EQ(call(bridge, "window_close", {{"answer", "close"}}).body, "null");
  // Near misses in case and spacing are refused along with wrong types. Only the shared prefix is
  // checked here, since the rest of the text depends on the kind of mistake.
  for (Json answer : {Json("Close"), Json("close "), Json(""), Json(true), Json(nullptr)}) {
    auto refused = call(bridge, "window_close", {{"answer", answer}});
    EXPECT_FALSE(refused.ok) << answer.dump();
    EXPECT_TRUE(refused.body.starts_with("invalid args `answer` for command `window_close`: ")) << refused.body;
  }
  EXPECT_EQ(call(bridge, "window_close", {{"answer", 1}}).body,
            "invalid args `answer` for command `window_close`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(call(bridge, "window_close", {{"answer", "quit"}}).body,
            "invalid args `answer` for command `window_close`: invalid value: string, expected `close` or `asking`");
  // Only the two accepted answers reached the host, in the order sent; the refused ones left no
  // trace.
  EXPECT_EQ(shell_.close_answers(), (std::vector<lumra::CloseAnswer>{lumra::CloseAnswer::asking, lumra::CloseAnswer::close}));
}

TEST(Poisonable, CrashWhileHeldPoisonsTheLock) {
  lumra::Poisonable<int> value(1);
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  // A guard released normally leaves the lock usable. This temporary one is gone at the end of the
  // statement, so the next `lock` does not wait on it.
  EXPECT_TRUE(value.lock().has_value());
  try {
    auto guard = value.lock();
    // Unwinding destroys the guard while the exception is in flight, and that is what marks the
    // lock as poisoned.
    throw std::runtime_error("inside");
  } catch (const std::exception&) {
  }
  auto again = value.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

TEST(DefaultCommitInstructions, IsTheBuiltInText) {
  lumra::test::RecordingHost shell;
  auto app = lumra::make_app(shell);
  Bridge bridge(*app, lumra::build_command_table());
  // The body is JSON, so it is parsed first; the size and line counts below apply to the unescaped
  // text.
  auto text = Json::parse(call(bridge, "default_commit_instructions").body).get<std::string>();
  EXPECT_EQ(text.size(), 1512u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
  EXPECT_TRUE(text.starts_with("You write the git commit message for the staged changes shown below.\n\n"));
  EXPECT_TRUE(text.ends_with("\n\nOutput only the commit message."));
}

TEST(App, EventsWithInvalidUtf8AreStillSent) {
  lumra::test::RecordingHost shell;
  auto app = lumra::make_app(shell);
  Json payload = Json::object();
  // The byte FF cannot occur in valid UTF-8, so the payload cannot be written out as it stands.
  payload["root"] = std::string("/a\xff");
  app->emit("fs:changed", payload);
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].second, "{\"root\":\"/a\xEF\xBF\xBD\"}");
}
