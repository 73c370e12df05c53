/*
 * Drives the language server layer against fake servers to check what reaches the page, how each
 * send is answered and how servers end. The fixture builds an application on a recording host and
 * starts a fake server that acts on keys in the JSON it receives, such as info, stdout, stderr,
 * exit and hang, and echoes other messages. Output comes back as events from other threads, so
 * tests poll for it with a time limit. A server's exit event is its last, and teardown waits for
 * it before the application goes. One test runs the same commands through a separate bridge
 * process.
 */
#include "lsp/lsp.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <limits.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "lsp/framing.hpp"
#include "main/states.hpp"
#include "platform/thread.hpp"
#include "support/bridge_runner.hpp"
#include "support/lsp_login.hpp"
#include "support/recording_host.hpp"
#include "support/temp_folder.hpp"

namespace lumra::lsp {
namespace {

using namespace std::chrono_literals;
using test::login;
using test::TempFolder;

// Bytes written to a process's standard input pipe that it has not read; -1 when
// that cannot be told.
int unread_input(int pid) {
  // Opening the /proc entry gives a second reading end of the same pipe, and FIONREAD counts its
  // bytes without taking them. The descriptor must close on return: a reader left open here would
  // keep writes to a dead server from failing with a broken pipe.
  platform::Fd input(::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int unread = -1;
  if (!input || ::ioctl(input.get(), FIONREAD, &unread) != 0) return -1;
  return unread;
}

// Signal 0 only probes. A process that has ended but has not been waited for still exists to kill,
// so true means it was reaped as well.
bool gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

using Sent = std::expected<void, std::string>;

// Success becomes the empty string, so a failed comparison prints the error text itself.
std::string text_of(const Sent& sent) { return sent ? "" : sent.error(); }

// Raw bytes as a JSON text the fake server writes back byte for byte.
std::string latin1(std::string_view bytes) {
  // Invalid UTF-8 cannot travel inside a JSON string, so each byte becomes the character with the
  // same number. 0xFF turns into C3 BF: 0xFF >> 6 is 3, giving C3, and the low six bits 3F give
  // BF. The fake server turns that character back into the one byte.
  std::string text;
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      text += static_cast<char>(byte);
    } else {
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

class Lsp : public ::testing::Test {
 protected:
  void SetUp() override { login().clear(); }
  void TearDown() override {
    // The test that destroys the application leaves this null, and `state` then refers to nothing,
    // so both are left alone.
    if (!app) return;
    stop_all(state);
    // The readers use the application until their exit event.
    for (auto id : started) wait_for([&] { return exit_log(id).has_value(); });
  }

  // Returns 0 after a failed start, which no server here gets as an id since they count from 1.
  // Started ids are remembered so that TearDown can wait for their exits.
  std::uint64_t start_fake(const std::string& program = "gopls") {
    login().install(program);
    auto id = start(*app, state, root.path(), program);
    EXPECT_TRUE(id) << id.error();
    if (!id) return 0;
    started.push_back(*id);
    return *id;
  }

  // The answer to come of a send.
  std::future<Sent> sending(std::uint64_t id, std::string body) {
    // The promise is shared with the callback because the answer may come later from another
    // thread, even after the caller gave up waiting. A second answer to the same send would throw
    // in set_value.
    auto answered = std::make_shared<std::promise<Sent>>();
    auto answer = answered->get_future();
    send(state, id, std::move(body), Answer([answered](Sent sent) { answered->set_value(std::move(sent)); }));
    return answer;
  }

  // A failed ASSERT leaves only this helper; the calling test goes on.
  void send_ok(std::uint64_t id, const Json& body) { ASSERT_EQ(send_error(id, compact(body)), ""); }

  // The text of a failed send, "" when it succeeded.
  std::string send_error(std::uint64_t id, std::string body) {
    auto answer = sending(id, std::move(body));
    // The placeholder differs from every expected text, so a send left unanswered fails the
    // comparison instead of hanging the test.
    if (answer.wait_for(20s) != std::future_status::ready) return "(no answer)";
    return text_of(answer.get());
  }
  // The same when it was answered before `send` returned; "(queued)" when it was
  // left to the server's writer.
  std::string at_once_error(std::uint64_t id, std::string body) {
    auto answer = sending(id, std::move(body));
    if (answer.wait_for(0s) != std::future_status::ready) return "(queued)";
    return text_of(answer.get());
  }

  // Parses only what the host has recorded since the last call, which keeps the frequent polling
  // cheap. `parsed` has no lock, so call this and the helpers built on it from the test's own
  // thread.
  const std::vector<std::pair<std::string, Json>>& events() {
    auto recorded = host.events();
    for (std::size_t i = parsed.size(); i < recorded.size(); ++i)
      parsed.emplace_back(recorded[i].first, Json::parse(recorded[i].second));
    return parsed;
  }
  std::vector<std::string> messages(std::uint64_t id) {
    std::vector<std::string> bodies;
    for (const auto& [name, payload] : events())
      if (name == "lsp-message" && payload["id"] == id) bodies.push_back(payload["body"]);
    return bodies;
  }
  std::optional<std::string> exit_log(std::uint64_t id) {
    for (const auto& [name, payload] : events())
      if (name == "lsp-exit" && payload["id"] == id) return payload["log"].get<std::string>();
    return std::nullopt;
  }
  // Waits for the message at that index, counted per server from 0. After a timeout it returns a
  // null value, with the failure already recorded by `wait_for`.
  Json message_json(std::uint64_t id, std::size_t index) {
    wait_for([&] { return messages(id).size() > index; });
    auto bodies = messages(id);
    return bodies.size() > index ? Json::parse(bodies[index]) : Json();
  }
  // An empty log is a valid result, so a missing exit gets a text of its own.
  std::string wait_exit(std::uint64_t id) {
    wait_for([&] { return exit_log(id).has_value(); });
    return exit_log(id).value_or("(no exit)");
  }

  // Polls every 5 ms and records a failure after 20 s instead of throwing, so the caller continues
  // and must cope with a condition that did not come true.
  template <class Ready>
  void wait_for(Ready ready) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "timed out waiting";
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // The order of these members matters: the application is built on the host and so must be
  // destroyed before it, and `state` refers into the application, so it is valid only as long as
  // `app` is.
  test::RecordingHost host;
  std::unique_ptr<App> app = make_app(host);
  LspState& state = app->state<LspState>();
  TempFolder root;
  std::vector<std::uint64_t> started;
  std::vector<std::pair<std::string, Json>> parsed;
};

TEST_F(Lsp, StartRefusesUnknownMissingAndUnstartablePrograms) {
  login().install("gopls");
  struct Case {
    std::string program, root, error;
  } cases[] = {
      {"node", root.path(), "node isn't a language server Lumra IDE knows"},
      {"Clangd", root.path(), "Clangd isn't a language server Lumra IDE knows"},
      {"pylsp ", root.path(), "pylsp  isn't a language server Lumra IDE knows"},
      {"pyright-langserver", root.path(), "pyright-langserver isn't installed"},
      {"gopls", root / "missing", "gopls: No such file or directory (os error 2)"},
  };
  // Names must match exactly, in case and in trailing blanks. The known but absent program and the
  // missing root folder fail at later stages, each with its own text.
  for (const auto& c : cases) {
    auto id = start(*app, state, c.root, c.program);
    ASSERT_FALSE(id) << c.program;
    EXPECT_EQ(id.error(), c.error);
  }
  // A refused start must leave no trace for the page, not even an exit event.
  EXPECT_TRUE(events().empty());
}

TEST_F(Lsp, ServersRunInTheRootWithTheirArgumentsUnderIdsNeverReused) {
  auto first = start_fake("pyright-langserver");
  auto second = start_fake("gopls");
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  // The info key makes the fake server report its own arguments and working folder, so this checks
  // what the process really got.
  send_ok(first, {{"info", true}});
  send_ok(second, {{"info", true}});
  EXPECT_EQ(message_json(first, 0)["args"], Json::array({"--stdio"}));
  EXPECT_EQ(message_json(first, 0)["cwd"], root.path());
  EXPECT_EQ(message_json(second, 0)["args"], Json::array());

  stop(state, first);
  wait_exit(first);
  // Id 1 is free again by now, yet the next server gets 3, so a late event of the first can't be
  // taken for one of its successor.
  EXPECT_EQ(start_fake("gopls"), 3u);
}

TEST_F(Lsp, FramingRulesDecideWhatReachesThePage) {
  // A valid frame placed behind the one under test. If "next" arrives, the reader found the right
  // end of the first body; where the list is empty, the reader gave up and did not search for a
  // new start.
  const std::string after = "Content-Length: 4\r\n\r\nnext";
  const std::string big(100000, 'a');
  struct Case {
    std::string name, stream;
    std::vector<std::string> bodies;
  } cases[] = {
      {"plain", "Content-Length: 5\r\n\r\nhello" + after, {"hello", "next"}},
      {"lower case, no blank", "content-length:5\r\n\r\nhello", {"hello"}},
      {"capitals, padded, plus", "  CONTENT-LENGTH  :  +5  \r\n\r\nhello", {"hello"}},
      {"bare line feeds", "Content-Length: 5\n\nhello", {"hello"}},
      {"blank-only end line", "Content-Length: 5\r\n  \t\r\nhello", {"hello"}},
      {"other headers ignored",
       "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nno colon here\r\nContent-Length: 2\r\n\r\n{}",
       {"{}"}},
      {"last length wins", "Content-Length: x\r\nContent-Length: 5\r\n\r\nhello", {"hello"}},
      {"a later bad length unsets", "Content-Length: 5\r\nContent-Length: five\r\n\r\nhello" + after, {}},
      {"negative", "Content-Length: -5\r\n\r\nhello", {}},
      {"sign alone", "Content-Length: +\r\n\r\nhello", {}},
      {"empty value", "Content-Length:\r\n\r\n", {}},
      {"beyond the machine word", "Content-Length: 18446744073709551616\r\n\r\nhello", {}},
      {"above the body limit", "Content-Length: 67108865\r\n\r\n" + after, {}},
      {"no length at all", "\r\n" + after, {}},
      {"short body", "Content-Length: 10\r\n\r\nshort", {}},
      {"bytes counted, not characters", "Content-Length: 2\r\n\r\n\xC3\xA9" + after, {"\xC3\xA9", "next"}},
      {"body not UTF-8", "Content-Length: 2\r\n\r\n\xFF\xFE" + after, {}},
      {"header not UTF-8", "X-\xFF: 1\r\nContent-Length: 4\r\n\r\nnext", {}},
      {"body longer than the read buffer", "Content-Length: 100000\r\n\r\n" + big + after, {big, "next"}},
  };
  // Each case has a fresh server, since broken framing ends the stream for good.
  // 18446744073709551616 is 2^64, one more than 64 bits hold, and 67108865 is 64 MiB plus one
  // byte. The exit key ends the server after its output, so once the exit event is here the list
  // of messages is complete.
  for (const auto& c : cases) {
    auto id = start_fake();
    send_ok(id, {{"stdout", latin1(c.stream)}, {"exit", 0}});
    wait_exit(id);
    EXPECT_EQ(messages(id), c.bodies) << c.name;
  }
  // Every message of a server comes before its exit event.
  std::map<std::uint64_t, bool> ended;
  // Events of all the servers share one list, so the flag is kept per id; a server not seen before
  // starts as false.
  for (const auto& [name, payload] : events()) {
    auto id = payload["id"].get<std::uint64_t>();
    EXPECT_FALSE(ended[id]) << "message after the exit of server " << id;
    if (name == "lsp-exit") ended[id] = true;
  }
}

TEST_F(Lsp, BrokenFramingEndsTheStreamWhileTheServerRuns) {
  auto id = start_fake();
  send_ok(id, {{"stdout", "Content-Length: nope\r\n\r\n"}});
  // Nothing told the server to exit, so this event marks the end of its readable output, not of
  // the process. The log is empty because it wrote no error lines.
  EXPECT_EQ(wait_exit(id), "");
  // Still in the table and still reading: stop is what removes it.
  send_ok(id, {{"info", true}});
  stop(state, id);
  EXPECT_EQ(send_error(id, "{}"), "That language server has stopped.");
}

TEST_F(Lsp, ExitReportsTheLastTwelveErrorLines) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 13; ++i) lines.push_back("line " + std::to_string(i) + (i == 13 ? "\r" : ""));
  auto id = start_fake();
  send_ok(id, {{"stderr", lines}, {"exit", 3}});
  std::string expected;
  for (int i = 2; i <= 13; ++i) expected += (i > 2 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(wait_exit(id), expected);

  // It ended by itself: writing fails with the system's text until it is stopped. The
  // kernel may release the server's input a moment after its output reached its end.
  wait_for([&] { return send_error(id, "{}") == "Broken pipe (os error 32)"; });
  // The server is still in the table, but its pipe has no reader, so the write fails immediately
  // and the answer is not queued. Only `stop` changes the text to the one for a stopped server.
  EXPECT_EQ(at_once_error(id, "{}"), "Broken pipe (os error 32)");
  stop(state, id);
  EXPECT_EQ(send_error(id, "{}"), "That language server has stopped.");
  // A second stop of the same id has to be harmless.
  stop(state, id);
}

TEST_F(Lsp, ErrorLinesEndAtInvalidUtf8AndEndlessLinesKeepTheirStart) {
  auto cut = start_fake();
  // The middle line is the single byte FF. Reading the log ends there, so the valid line after it
  // is missing as well.
  send_ok(cut, {{"stderr", {"kept", latin1("\xFF"), "after the bad line"}}, {"exit", 1}});
  EXPECT_EQ(wait_exit(cut), "kept");

  // A character that straddles the limit is left out whole.
  std::string endless = std::string(line_limit - 1, 'x') + latin1("\xC3\xA9") + std::string(1000, 'y');
  auto long_line = start_fake();
  send_ok(long_line, {{"stderr", {endless, "next"}}, {"exit", 1}});
  // The two-byte character starts on the last byte within the limit, so the line is cut one byte
  // short of it. The rest of that line is skipped up to its end, and "next" is then read as a line
  // of its own.
  EXPECT_EQ(wait_exit(long_line), std::string(line_limit - 1, 'x') + "\nnext");
}

TEST_F(Lsp, SendFramesEachBodyInOneWriteThatNeverInterleaves) {
  // The length counts bytes: one accented letter of two bytes gives 2.
  EXPECT_EQ(frame("abc"), "Content-Length: 3\r\n\r\nabc");
  EXPECT_EQ(frame("\xC3\xA9"), "Content-Length: 2\r\n\r\n\xC3\xA9");

  auto id = start_fake();
  // The kernel keeps a pipe write whole only up to PIPE_BUF, 4096 bytes on Linux. At 20000 bytes,
  // frames from several threads stay intact only if the layer itself writes one after another.
  const std::string padding(20000, 'p');
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t)
    senders.push_back(platform::start_thread([&, t] {
      for (int n = 0; n < 25; ++n) EXPECT_EQ(send_error(id, compact(Json{{"t", t}, {"n", n}, {"pad", padding}})), "");
    }));
  for (auto& sender : senders) sender.join();
  // Eight threads with 25 messages each make 200. An exit also ends the wait, because a mixed-up
  // frame would stop the server's reading and the count would not be reached.
  wait_for([&] { return messages(id).size() == 200 || exit_log(id); });
  // The pairs go into a set, so a message that came twice cannot hide one that was lost.
  std::set<std::pair<int, int>> seen;
  for (const auto& body : messages(id)) {
    auto echoed = Json::parse(body);
    seen.emplace(echoed["t"].get<int>(), echoed["n"].get<int>());
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_FALSE(exit_log(id));
}

// A send answers at once what it can without waiting and leaves the rest to the
// server's writer: a frame too large to go whole, a full pipe, and whatever
// comes behind a queued one.
TEST_F(Lsp, SendAnswersAtOnceOrQueuesNeverWaiting) {
  // No server has this id, so there is nothing to wait for and the error comes at once.
  EXPECT_EQ(at_once_error(42, "{}"), "That language server has stopped.");
  auto id = start_fake();
  EXPECT_EQ(at_once_error(id, compact(Json{{"info", true}})), "");
  // The reply shows that the server has read the first message, so its pipe is empty again for the
  // next step.
  EXPECT_TRUE(message_json(id, 0).contains("pid"));
  // Too large to go at once, so it is queued, but its writer may answer it before
  // the test looks; with the pipe full below it must still be waiting.
  EXPECT_THAT(at_once_error(id, std::string(PIPE_BUF, 'x')), testing::AnyOf("", "(queued)"));
  // The body alone is PIPE_BUF bytes, so with its header the frame is over that size. Index 0 is
  // the info reply, which makes the echo the second message.
  wait_for([&] { return messages(id).size() > 1; });
  EXPECT_EQ(messages(id).back(), std::string(PIPE_BUF, 'x'));  // its echo

  // The writer may not have marked itself idle yet when the echo arrives.
  wait_for([&] { return at_once_error(id, "{}").empty(); });

  // A server that stopped reading: its pipe fills, and then each send is queued.
  send_ok(id, {{"hang", true}});
  // With its header this frame is still below PIPE_BUF, so it can go whole while there is room.
  // Being queued then shows a full pipe and not an oversized frame.
  const std::string body = compact(Json{{"pad", std::string(3000, 'p')}});
  int taken = 0;
  std::string last;
  while (taken < 1000 && (last = at_once_error(id, body)).empty()) ++taken;
  // At least one send must have gone at once, or the queued answer would prove nothing about the
  // pipe filling up. The bound of 1000 ends the loop if no send is ever queued.
  EXPECT_GT(taken, 0);
  EXPECT_EQ(last, "(queued)");
  // Even a body this small must queue: written directly, it could overtake the frames already
  // waiting.
  EXPECT_EQ(at_once_error(id, "{}"), "(queued)");
  EXPECT_EQ(at_once_error(id, std::string(PIPE_BUF, 'x')), "(queued)");
}

// Whatever goes at once and whatever waits for room, a server gets its messages,
// and their senders their answers, in the order they were sent.
TEST_F(Lsp, SendsOfMixedSizesReachTheServerAndAreAnsweredInTheirOrder) {
  auto id = start_fake();
  constexpr int count = 5000;
  std::vector<std::string> bodies;
  for (int n = 0; n < count; ++n) {
    // The first matching rule wins: 0 and 350 get 70000 bytes, more than a Linux pipe holds by
    // default, 7 gets 5000, above PIPE_BUF, and 8 gets 3. Small frames that could go directly thus
    // keep coming behind large ones that must wait.
    std::size_t pad = n % 50 == 0 ? 70000 : n % 7 == 0 ? 5000 : n % 5;
    bodies.push_back(compact(Json{{"n", n}, {"pad", std::string(pad, 'p')}}));
  }
  struct Answers {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::string> failures;
  };
  // Shared with each callback so that it outlives the test body if an answer comes late. The mutex
  // is needed because answers may come from this thread or from the server's writer.
  auto answers = std::make_shared<Answers>();
  for (int n = 0; n < count; ++n)
    send(state, id, bodies[n], Answer([answers, n](Sent sent) {
           std::lock_guard hold(answers->mutex);
           answers->order.push_back(n);
           if (!sent) answers->failures.push_back(sent.error());
         }));
  // Each message is echoed once and nothing else is expected, so `count` events are the full set
  // of echoes.
  auto recorded = host.wait_for([](const auto& events) { return events.size() >= count; }, 2min);
  std::vector<std::string> echoed;
  for (const auto& [name, payload] : recorded) echoed.push_back(Json::parse(payload)["body"]);
  // Compared through EXPECT_TRUE so that a failure prints a count and not megabytes of padding.
  EXPECT_TRUE(echoed == bodies) << echoed.size() << " messages";

  std::lock_guard hold(answers->mutex);
  std::vector<int> in_order(count);
  std::iota(in_order.begin(), in_order.end(), 0);
  EXPECT_TRUE(answers->order == in_order) << answers->order.size() << " answers";
  // The text after << is evaluated only when the check fails, so `front` is not called on an empty
  // vector.
  EXPECT_TRUE(answers->failures.empty()) << answers->failures.front();
}

TEST_F(Lsp, StopKillsTheServerAndUnknownIdsAreNoFailure) {
  stop(state, 42);
  EXPECT_EQ(send_error(42, "{}"), "That language server has stopped.");

  auto id = start_fake();
  send_ok(id, {{"info", true}});
  auto pid = message_json(id, 0)["pid"].get<int>();
  stop(state, id);
  // There is no wait between the stop and this probe, so `stop` must have killed the server and
  // reaped it by the time it returns.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(wait_exit(id), "");
  EXPECT_EQ(send_error(id, "{}"), "That language server has stopped.");
}

TEST_F(Lsp, ExitPathEndsServersThatStoppedReadingWithoutWaitingOnTheirWrites) {
  auto stuck = start_fake();
  auto other = start_fake();
  // The server answers with its pid first and then stops reading, so the test knows the process
  // while its pipe can fill.
  send_ok(stuck, {{"info", true}, {"hang", true}});
  auto stuck_pid = message_json(stuck, 0)["pid"].get<int>();
  // More than a pipe holds: this write cannot finish while the server lives.
  auto blocked = sending(stuck, std::string(1 << 20, 'x'));
  // Unread bytes prove that the large write has begun. If the exit came earlier, the send could
  // still be in the queue and fail with the text for a stopped server, not with a broken pipe.
  wait_for([&] { return unread_input(stuck_pid) > 0; });

  send_ok(other, {{"info", true}});
  auto pid = message_json(other, 0)["pid"].get<int>();

  // Runs on another thread so that the wait for it can have a limit.
  auto exiting = std::async(std::launch::async, [&] { on_final_exit(*app); });
  ASSERT_EQ(exiting.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  auto written = blocked.get();
  ASSERT_FALSE(written);
  // The kill closes the pipe's reading end, which wakes the blocked write with this error; the
  // exit path need not wait for the server to make room.
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
  EXPECT_EQ(::kill(pid, 0), -1);
  wait_exit(stuck);
  wait_exit(other);
  EXPECT_EQ(send_error(other, "{}"), "That language server has stopped.");
}

// Stopping a server that stopped reading kills it at once, whatever waits for it;
// the sends that wait answer, and no command waits behind them.
TEST_F(Lsp, SendsWaitingOnAServerThatStoppedReadingHoldUpNoOtherCommand) {
  login().install("gopls");
  test::BridgeSetup setup;
  // The bridge is a process of its own and does not see the fixture's application, so it gets the
  // fake login's shell through its environment.
  setup.env["SHELL"] = login().temp / "login-shell";
  test::BridgeSession bridge(setup);
  std::map<int, Json> replies;
  std::vector<Json> messages;
  // Sorts incoming lines by kind, since replies can come in any order and between events. `done`
  // is checked before each read, because reading on once all is here would block.
  auto read_until = [&](const std::function<bool()>& done) {
    while (!done()) {
      Json line = Json::parse(bridge.next_line());
      if (line.contains("id")) replies[line["id"].get<int>()] = line;
      if (line.value("event", "") == "lsp-message") messages.push_back(Json::parse(line["payload"]["body"].get<std::string>()));
    }
  };
  auto send_to = [&](std::uint64_t id, const std::string& body) {
    return bridge.send("lsp_send", compact(Json{{"id", id}, {"body", body}}));
  };
  const std::string start_args = compact(Json{{"root", root.path()}, {"program", "gopls"}});

  int started = bridge.send("lsp_start", start_args);
  read_until([&] { return replies.contains(started); });
  // The two numbers differ in meaning: "id" is the command's and "ok" is the new server's, both
  // the first of their kind.
  EXPECT_EQ(compact(replies[started]), R"({"id":1,"ok":1})");
  int hung = send_to(1, compact(Json{{"info", true}, {"hang", true}}));
  // The reply to the send and the server's own message come independently, so both are awaited
  // before `messages` is used.
  read_until([&] { return replies.contains(hung) && !messages.empty(); });
  EXPECT_EQ(compact(replies[hung]), R"({"id":2,"ok":null})");
  const int pid = messages[0]["pid"].get<int>();

  std::vector<int> waiting;
  // Forty bodies of 60000 bytes are about 2.4 MB, far more than a pipe holds, so most of them are
  // certain to wait. No reply is read until the stop and the second start have been sent behind
  // them; if a waiting send blocked the bridge, neither would be answered.
  for (int n = 0; n < 40; ++n) waiting.push_back(send_to(1, compact(Json{{"pad", std::string(60000, 'p')}})));
  int stopped = bridge.send("lsp_stop", R"({"id":1})");
  int another = bridge.send("lsp_start", start_args);
  read_until([&] { return replies.contains(stopped) && replies.contains(another); });
  EXPECT_EQ(compact(replies[stopped]), "{\"id\":" + std::to_string(stopped) + ",\"ok\":null}");
  EXPECT_EQ(replies[another]["ok"], 2);
  EXPECT_TRUE(gone(pid));

  // In their order: written whole, then the one being written when the server was
  // killed, then those still queued, which never reached it.
  read_until([&] { return std::ranges::all_of(waiting, [&](int n) { return replies.contains(n); }); });
  // `n` passes the sends that were written, then at most one that was cut off while being written.
  // It must then still be below the total, or no queued send was tested; from there on each one
  // must carry the text for a stopped server.
  std::size_t n = 0;
  while (n < waiting.size() && replies[waiting[n]].contains("ok")) ++n;
  if (n < waiting.size() && replies[waiting[n]]["err"] == "Broken pipe (os error 32)") ++n;
  EXPECT_LT(n, waiting.size());
  for (; n < waiting.size(); ++n) EXPECT_EQ(replies[waiting[n]]["err"], "That language server has stopped.") << n;
}

// Destroying the application ends every server and joins every thread started for
// them: the sends still waiting are answered and each server's exit is reported.
TEST_F(Lsp, DestroyingTheApplicationEndsItsServersAndJoinsTheirThreads) {
  auto stuck = start_fake();
  auto idle = start_fake();
  send_ok(stuck, {{"info", true}, {"hang", true}});
  send_ok(idle, {{"info", true}});
  const int stuck_pid = message_json(stuck, 0)["pid"].get<int>();
  const int idle_pid = message_json(idle, 0)["pid"].get<int>();
  auto blocked = sending(stuck, std::string(1 << 20, 'x'));
  // Queued behind the large write, so it cannot reach the server and has to be answered when the
  // server ends.
  auto behind = sending(stuck, "{}");

  // From here on `state` refers to a destroyed object. The host still lives, which is why
  // `exit_log` can be used below.
  app.reset();
  // Asks with no waiting time: the threads are joined, so the answers must already be there.
  ASSERT_EQ(blocked.wait_for(0s), std::future_status::ready);
  // The text is left open, because the large write may or may not have begun when the application
  // was destroyed.
  EXPECT_FALSE(blocked.get());
  ASSERT_EQ(behind.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(text_of(behind.get()), "That language server has stopped.");
  EXPECT_TRUE(gone(stuck_pid));
  EXPECT_TRUE(gone(idle_pid));
  EXPECT_EQ(exit_log(stuck), "");
  EXPECT_EQ(exit_log(idle), "");
}

TEST_F(Lsp, PoisonedTableRefusesStartAndSendAndStopsDoNothing) {
  login().install("gopls");
  try {
    // Unwinding releases this lock while an exception is in flight, and that marks the table as
    // poisoned for whoever locks it next.
    auto held = state.servers.lock();
    throw std::runtime_error("a crash while holding the table");
  } catch (const std::runtime_error&) {
  }
  auto id = start(*app, state, root.path(), "gopls");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(send_error(1, "{}"), "poisoned lock: another task failed inside");
  // The refusal must come at once and not through a writer, since the table can't tell which
  // server is meant.
  EXPECT_EQ(at_once_error(1, "{}"), "poisoned lock: another task failed inside");
  // Stops have no result to carry an error, so they must return quietly; TearDown calls `stop_all`
  // on the same poisoned table again.
  stop(state, 1);
  stop_all(state);
}

}  // namespace
}  // namespace lumra::lsp
