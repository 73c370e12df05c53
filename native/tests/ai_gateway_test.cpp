// The chat gateway against a loopback HTTPS server: the one-shot completion and
// the model list through build/lumra-bridge (exact requests, answers and error
// texts), and the streamed chat with its events and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "ai/chat.hpp"
#include "core/bridge.hpp"
#include "main/states.hpp"
#include "support/ai_home.hpp"
#include "support/https_server.hpp"
#include "support/recording_host.hpp"
#include "support/settings_support.hpp"
#include "support/temp_home.hpp"

namespace ai = lumra::ai;
using lumra::Json;
using lumra::test::AiHome;
using lumra::test::header;
using lumra::test::HttpsServer;
using lumra::test::repeated;
using lumra::test::reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Checks the chat gateway at three depths, from a separate process down to single calls. One
// fixture starts the bridge program for each request and compares its printed outcome, one calls
// the streaming function directly in this process, and one dispatches the commands through a
// bridge object. A test first gives the loopback server a canned answer for a path, then acts,
// then compares the outcome, the recorded events or the requests the server saw. Streams report
// through a recording host, so tests that act in the middle of a stream wait there for an event
// before they go on.
Json chat_answer(const Json& content) { return {{"choices", {{{"message", {{"content", content}}}}}}}; }

// 1,048,576 bytes. It is signed, so a size subtracted from a multiple of it is cast to long first.
constexpr long mib = 1 << 20;

// Each request goes to a bridge process of its own, so only the settings in `home` and the
// server's log carry over from one run to the next. The answer to the single request is read at
// index 1.
class Gateway : public ::testing::Test {
 protected:
  // The key is stored with blanks and a line feed around it, so a header of exactly "Bearer
  // sk-test" proves that it was trimmed.
  void SetUp() override { home.settings({{"openrouter_api_key", " sk-test \n"}, {"openrouter_model", "m/default"}}); }

  // An empty `base` means the loopback server; a test passes another one to reach a port where no
  // gateway answers. The certificate file goes into the child's environment, because it is the
  // child that makes the connection.
  lumra::test::BridgeResult run(const lumra::test::BridgeRequest& request, const std::string& base = "") {
    return lumra::test::run_bridge(
        {request}, home.setup({{"LUMRA_TEST_GATEWAY_URL", base.empty() ? server.origin() + "/api/v1" : base},
                               {"SSL_CERT_FILE", server.cert_file()}}));
  }
  // A null model leaves the argument out altogether instead of sending null, which is how the
  // default from the settings is reached.
  lumra::test::BridgeResult complete(const Json& model = nullptr) {
    Json args = {{"provider", "openrouter"}, {"prompt", "Write it"}, {"cwd", "/"}};
    if (!model.is_null()) args["model"] = model;
    return run({"ai_complete", args});
  }

  AiHome home;
  HttpsServer server;
};

TEST_F(Gateway, OneShotSendsTheExactRequestAndTrimsTheAnswer) {
  server.routes({{"/api/v1/chat/completions", reply(200, {chat_answer("  Subject line\n").dump()})}});
  EXPECT_EQ(complete().outcome(1), R"({"ok":"Subject line"})");
  // A model of blanks only counts as none, so this request must equal the first one byte for byte.
  EXPECT_EQ(complete(" \t").outcome(1), R"({"ok":"Subject line"})");
  // Blanks around a real model name are cut off: " sonnet " is sent as "sonnet".
  EXPECT_EQ(complete(" sonnet ").outcome(1), R"({"ok":"Subject line"})");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/api/v1/chat/completions");
  // Bodies are compared as text, so the order of the keys (alphabetical) and the absence of spaces
  // count too.
  EXPECT_EQ(requests[0]["body"],
            R"({"messages":[{"content":"Write it","role":"user"}],"model":"m/default","temperature":0.3})");
  EXPECT_EQ(requests[1]["body"], requests[0]["body"]);
  EXPECT_EQ(requests[2]["body"],
            R"({"messages":[{"content":"Write it","role":"user"}],"model":"sonnet","temperature":0.3})");
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer sk-test");
  EXPECT_EQ(header(requests[0], "HTTP-Referer"), "https://lumra.dev/ide");
  EXPECT_EQ(header(requests[0], "X-Title"), "Lumra IDE");
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
  // nullopt means that the header is absent, not that it is empty.
  EXPECT_EQ(header(requests[0], "User-Agent"), std::nullopt);
}

TEST_F(Gateway, OneShotErrorTexts) {
  // A second origin for the redirect case. It has to stay without requests until the end of the
  // test.
  HttpsServer elsewhere(&server);
  // Longer than the 400 characters an error text keeps of a body, so the cut shows.
  const std::string plain(1000, 'p');
  // An error's own message wins, even an empty one; a body without such a message is quoted
  // itself, cut to 400 characters. The key must be replaced before that cut: after 396 "p" the key
  // "sk-test" would reach 403 characters, and cutting first would leave "sk-t" in the text. The
  // size cases pad valid JSON with blanks, which a parser skips: one body is exactly 32 MiB and is
  // read, the next exceeds that by the length of its JSON and is refused.
  const std::pair<Json, std::string> cases[] = {
      {reply(401, {R"({"error":{"message":"Invalid key","code":401}})"}), "OpenRouter answered 401: Invalid key"},
      {reply(400, {R"({"error":{"message":""}})"}), "OpenRouter answered 400: "},
      {reply(500, {plain}), "OpenRouter answered 500: " + plain.substr(0, 400)},
      {reply(502, {R"({"error":"plain"})"}), R"(OpenRouter answered 502: {"error":"plain"})"},
      {reply(503, Json::array({Json{{"hex", "ff7b7d"}}})), "OpenRouter answered 503: "},
      {reply(200, {R"({"choices":[]})"}), R"(OpenRouter returned no text: {"choices":[]})"},
      {reply(200, {R"({"id":"r","choices":[{"message":{"role":"assistant","content":null}}]})"}),
       R"(OpenRouter returned no text: {"choices":[{"message":{"content":null,"role":"assistant"}}],"id":"r"})"},
      {reply(200, {"not json"}), "parse error at line 1, column 2: syntax error while parsing value - invalid literal; "
                                 "last read: 'no'"},
      // An endless error body: its start gives the message.
      {reply(500, Json::array({repeated("e")})), "OpenRouter answered 500: " + std::string(400, 'e')},
      // A JSON reply of up to 32 MiB is read; a longer one is refused.
      {reply(200, {chat_answer("fits").dump(), repeated(" ", 32 * mib - long(chat_answer("fits").dump().size()))}),
       "fits"},
      {reply(200, {chat_answer("fits").dump(), repeated(" ", 32 * mib)}), "The reply was larger than 32 MiB."},
      {reply(200, Json::array({repeated(" ")})), "The reply was larger than 32 MiB."},
      // A gateway that echoes the key never shows it.
      {reply(401, {R"({"error":{"message":"Bad header: Bearer sk-test, sk-test"}})"}),
       "OpenRouter answered 401: Bad header: Bearer …, …"},
      {reply(403, {std::string(396, 'p') + "sk-test"}), "OpenRouter answered 403: " + std::string(396, 'p') + "…"},
      {reply(200, {R"({"echo":"sk-test"})"}), R"(OpenRouter returned no text: {"echo":"…"})"},
      // The key never travels to another host.
      {reply(307, {}, {{"Location", elsewhere.origin() + "/steal"}}),
       "OpenRouter: Refused a redirect to another origin: " + elsewhere.origin() + "/steal"},
  };
  for (const auto& [answer, text] : cases) {
    server.routes({{"/api/v1/chat/completions", answer}});
    auto run = complete();
    // One table serves both endings: without an error the text of the successful answer is
    // compared, otherwise the error.
    EXPECT_EQ(run.error(1).empty() ? run.replies[1]["ok"].get<std::string>() : run.error(1), text)
        << answer.dump().substr(0, 200);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The ways a request can fail without an HTTP status: a refused connection, a certificate nobody
// vouches for, and no key at all.
TEST_F(Gateway, FailuresBeforeAnyReply) {
  EXPECT_THAT(run({"ai_complete", {{"provider", "openrouter"}, {"prompt", "p"}, {"cwd", "/"}}},
                  "https://127.0.0.1:1/api/v1").error(1),
              StartsWith("OpenRouter: Failed to connect to 127.0.0.1 port 1"));
  EXPECT_THAT(run({"ai_openrouter_models"}, "https://127.0.0.1:1/api/v1").error(1), StartsWith("OpenRouter: "));
  // Trusted only through SSL_CERT_FILE.
  auto untrusted = lumra::test::run_bridge(
      {{"ai_complete", {{"provider", "openrouter"}, {"prompt", "p"}, {"cwd", "/"}}}},
      home.setup({{"LUMRA_TEST_GATEWAY_URL", server.origin() + "/api/v1"}}));
  EXPECT_THAT(untrusted.error(1), AllOf(StartsWith("OpenRouter: "), HasSubstr("certificate")));

  // A key of blanks only counts as missing, which is found out before any connection is made.
  home.settings({{"openrouter_api_key", "  "}});
  EXPECT_EQ(complete().error(1), "Add an OpenRouter API key in Settings.");
  // Covers both the rejected certificate and the missing key: in neither case did a request get as
  // far as the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Gateway, ModelListIsReadSortedAndLenient) {
  // Ten entries, of which seven survive: the one without an id, the one whose id is a number and
  // the bare string are dropped. A missing or non-text name becomes empty. A context length counts
  // only when written as a non-negative integer that fits 64 bits, so 18446744073709551615 is
  // kept, while one more, -1, 128000.0, 1e5 and "5" give 0.
  const std::string models =
      R"({"data":[{"id":"b","name":"Bee","context_length":200000},{"id":"a/x","context_length":-1},)"
      R"({"name":"no id"},{"id":5},"text",{"id":"B","context_length":128000.0,"name":7},)"
      R"({"id":"a","context_length":1e5},{"id":"a","name":"second a","context_length":"5"},)"
      R"({"id":"ab","context_length":18446744073709551615},{"id":"aa","context_length":18446744073709551616}]})";
  server.routes({{"/api/v1/models", reply(200, {models})}});
  // Ids sort by byte value: "B" comes before "a", and "a/x" before "aa", as the slash is lower
  // than the letters. Both entries with the id "a" stay, in the order they were received.
  const std::string sorted =
      R"({"ok":[{"id":"B","name":"","context":0},{"id":"a","name":"","context":0},)"
      R"({"id":"a","name":"second a","context":0},{"id":"a/x","name":"","context":0},)"
      R"({"id":"aa","name":"","context":0},{"id":"ab","name":"","context":18446744073709551615},)"
      R"({"id":"b","name":"Bee","context":200000}]})";
  EXPECT_EQ(run({"ai_openrouter_models"}).outcome(1), sorted);
  // Without a key the list is still fetched.
  home.settings({{"openrouter_api_key", " "}});
  EXPECT_EQ(run({"ai_openrouter_models"}).outcome(1), sorted);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/api/v1/models");
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer sk-test");
  // With a blank key the header is left out rather than sent with an empty token.
  EXPECT_EQ(header(requests[1], "Authorization"), std::nullopt);
  // Unlike a completion, the list request does not name the application.
  for (const auto& request : requests) {
    EXPECT_EQ(header(request, "HTTP-Referer"), std::nullopt);
    EXPECT_EQ(header(request, "X-Title"), std::nullopt);
  }

  // Valid JSON of an unexpected shape gives an empty list, while text that is not JSON is an
  // error. In the oversized case an entry takes 11 bytes, so 3 MiB + 1 of them come to about 33
  // MiB, just over the limit.
  const std::pair<Json, std::string> odd[] = {
      {reply(503, {"busy"}), R"({"err":"OpenRouter: )" + server.origin() + R"(/api/v1/models: status code 503"})"},
      // The body of an error reply is not read.
      {reply(503, Json::array({repeated("busy ")})), R"({"err":"OpenRouter: )" + server.origin() + R"(/api/v1/models: status code 503"})"},
      {reply(200, {R"({"data":[)", repeated(R"({"id":"m"},)", 3 * mib + 1), R"({"id":"z"}]})"}),
       R"({"err":"The reply was larger than 32 MiB."})"},
      {reply(200, {R"({"models":[]})"}), R"({"ok":[]})"},
      {reply(200, {R"({"data":{}})"}), R"({"ok":[]})"},
      {reply(200, {"<html>"}), R"({"err":"parse error at line 1, column 1: syntax error while parsing value - )"
                               R"(invalid literal; last read: '<'"})"},
  };
  for (const auto& [answer, outcome] : odd) {
    server.routes({{"/api/v1/models", answer}});
    EXPECT_EQ(run({"ai_openrouter_models"}).outcome(1), outcome) << answer.dump().substr(0, 200);
  }
}

// Records events and lets a test wait for one.
// The recorded events waited for by name and payload, and as "name payload" lines.
class WaitingHost : public lumra::test::RecordingHost {
 public:
  // Hides the base class's wait, which takes a condition and a time limit. The same condition is
  // applied again to the events that wait returns, so running out of the 30 seconds gives false.
  bool wait_for(const std::string& event, const std::string& payload) {
    const std::pair<std::string, std::string> wanted{event, payload};
    // Name and payload must both match exactly, so the payload has to be spelled as the program
    // writes it, key order included.
    auto holds = [&](const Events& events) { return std::find(events.begin(), events.end(), wanted) != events.end(); };
    return holds(RecordingHost::wait_for(holds, std::chrono::seconds(30)));
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& [name, body] : events()) out.push_back(name + " " + body);
    return out;
  }
};

// One line of the event stream, ended by a single line feed and with the text escaped as JSON.
std::string data(const std::string& text) {
  return "data: " + Json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n";
}
// The "y"s that make a data line (without its line end) `size` bytes long.
std::string filler(std::size_t size) { return std::string(size - (data("").size() - 1), 'y'); }
// The cut removes only the line feed, so a test can choose its own line end. The frame around the
// text takes 44 bytes: for 1 MiB the filler is 1,048,532 "y"s and the line is exactly 1,048,576
// bytes.
std::string line_of(std::size_t size) { return data(filler(size)).substr(0, size); }

// Long events cut to their start and length, so that a failure stays readable.
std::vector<std::string> shown(std::vector<std::string> lines) {
  // Expected and received lines both pass through here, so long ones are compared by their first
  // 100 bytes and their length.
  for (auto& line : lines)
    if (line.size() > 200) line = line.substr(0, 100) + "... (" + std::to_string(line.size()) + " bytes)";
  return lines;
}
// The text is inserted without escaping, so it must not need any. The id is the one in the
// ChatStream fixture's request.
std::string delta(const std::string& text) { return R"(ai:delta {"id":"c1","text":")" + text + R"("})"; }

lumra::settings::Settings keyed(const std::string& key) {
  lumra::settings::Settings record;
  record.openrouter_api_key = key;
  return record;
}

// Takes JSON, not plain text: an error message must bring its own quotes, and the default null
// stands for a stream that ended without an error.
std::string done(const std::string& error_json = "null") { return R"(ai:done {"id":"c1","error":)" + error_json + "}"; }
const std::string long_line = done(R"("The chat reply had a line longer than 1 MiB.")");
// The text inside a line of exactly 1 MiB, as the page should receive it.
const std::string full_line_text = filler(mib);

// Calls the stream function without a bridge or a command. It returns once the stream is over, so
// its events can be read right after the call.
class ChatStream : public ::testing::Test {
 protected:
  // Here the client runs inside the test process, so the certificate has to be in this process's
  // own environment. It is taken out again afterwards, since the file belongs to this test's
  // server.
  void SetUp() override { setenv("SSL_CERT_FILE", server.cert_file().c_str(), 1); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // The events of one whole stream.
  std::vector<std::string> chat(const std::string& key = "k", const std::string& base = "") {
    return chat(keyed(key), base);
  }
  // Remembers how many events there were and returns only the newer ones, so several chats can
  // share one host within a test.
  std::vector<std::string> chat(const lumra::settings::Settings& record, const std::string& base = "") {
    std::size_t before = host.lines().size();
    ai::run_chat(peer, base.empty() ? server.origin() + "/api/v1" : base, record, request);
    auto all = host.lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  // The order matters: the application is made with the host, and the peer is made from the
  // application's chat state and the host.
  WaitingHost host;
  std::unique_ptr<lumra::App> app = lumra::make_app(host);
  ai::ChatPeer peer{app->state<ai::ChatState>(), host};
  HttpsServer server;
  ai::ChatRequest request{"c1", "", {{"system", "S"}, {"user", "hi"}}};
};

TEST_F(ChatStream, LinesBecomeDeltasAndOneDone) {
  // The prefix needs its blank: "data:" followed directly by JSON gives no delta, nor do comments,
  // broken JSON, missing or null content and empty text. The end mark is recognised with extra
  // blanks around it. After the end mark or an error nothing more is reported, yet deltas sent
  // earlier stand. The 1 MiB limit leaves out the line end, even when that arrives as a separate
  // piece; one byte more fails, with or without a line end.
  const std::pair<Json, std::vector<std::string>> cases[] = {
      {reply(200, {data("Hel"), ": keep-alive\n", "\n", data("lo"), "data: [DONE]\n", data("after")}),
       {delta("Hel"), delta("lo"), done()}},
      {reply(200, {"data:" + data("no space").substr(6), "event: message\n", "data: not json\n",
                   "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n",
                   "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n", "data: {\"choices\":[]}\n", data(""),
                   "data: {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\r\n",
                   // The last line needs no line feed.
                   "data: {\"choices\":[{\"delta\":{\"content\":\"B\"}}]}"}),
       {delta("A"), delta("B"), done()}},
      {reply(200, {data("x"), "data: {\"error\":{\"message\":\"Rate limited\",\"code\":429}}\n", data("y")}),
       {delta("x"), done(R"("Rate limited")")}},
      {reply(200, {"data: {\"error\":{\"message\":\"\"}}\n"}), {done(R"("")")}},
      {reply(200, {data("a"), "data:  [DONE] \n", data("b")}), {delta("a"), done()}},
      // A line that is not UTF-8 is a failed read: the stream ends quietly.
      {reply(200, {data("a"), Json{{"hex", "646174613a20ff0a"}}, data("b")}), {delta("a"), done()}},
      {reply(402, {R"({"error":{"message":"Insufficient credits"}})"}),
       {done(R"("OpenRouter answered 402: Insufficient credits")")}},
      {reply(500, {"oops"}), {done(R"("OpenRouter answered 500: oops")")}},
      // Lines of up to 1 MiB, whatever ends them; an endless error body gives its start.
      {reply(200, {line_of(mib) + "\r\n", line_of(mib), "\n", data("b")}),
       {delta(full_line_text), delta(full_line_text), delta("b"), done()}},
      {reply(200, {data("a"), line_of(mib + 1) + "\n", data("b")}), {delta("a"), long_line}},
      {reply(200, {data("a"), repeated("x")}), {delta("a"), long_line}},
      {reply(200, {line_of(mib + 1)}), {long_line}},
      {reply(500, Json::array({repeated("e")})), {done(R"("OpenRouter answered 500: )" + std::string(400, 'e') + R"(")")}},
  };
  for (const auto& [answer, events] : cases) {
    server.routes({{"/api/v1/chat/completions", answer}});
    EXPECT_EQ(shown(chat()), shown(events)) << answer.dump().substr(0, 200);
  }
}

// The key is replaced in the three places an error text can come from: a JSON message, a plain
// body, and an error sent inside a stream that began with status 200.
TEST_F(ChatStream, TheKeyNeverShowsInAnError) {
  const std::pair<Json, std::string> cases[] = {
      {reply(401, {R"({"error":{"message":"key sk-live is not valid"}})"}), R"("OpenRouter answered 401: key … is not valid")"},
      {reply(401, {"Authorization: Bearer sk-live"}), R"("OpenRouter answered 401: Authorization: Bearer …")"},
      {reply(200, {R"(data: {"error":{"message":"Bearer sk-live"}})" "\n"}), R"("Bearer …")"},
  };
  for (const auto& [answer, error] : cases) {
    server.routes({{"/api/v1/chat/completions", answer}});
    EXPECT_EQ(chat("sk-live"), std::vector<std::string>{done(error)}) << answer;
  }
}

TEST_F(ChatStream, SendsTheMessagesAsGiven) {
  server.routes({{"/api/v1/chat/completions", reply(200, {"data: [DONE]\n"})}});
  EXPECT_EQ(chat(), std::vector<std::string>{done()});
  request.messages.clear();
  // The streamed chat passes the model on untouched, blanks included, whereas the one-shot
  // completion trims it.
  request.model = " m ";
  EXPECT_EQ(chat(), std::vector<std::string>{done()});

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/api/v1/chat/completions");
  EXPECT_EQ(requests[0]["body"],
            R"({"messages":[{"content":"S","role":"system"},{"content":"hi","role":"user"}],"model":"","stream":true})");
  EXPECT_EQ(requests[1]["body"], R"({"messages":[],"model":" m ","stream":true})");
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer k");
  EXPECT_EQ(header(requests[0], "HTTP-Referer"), "https://lumra.dev/ide");
  EXPECT_EQ(header(requests[0], "X-Title"), "Lumra IDE");
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
}

TEST_F(ChatStream, EndsWithoutKeyOrReply) {
  EXPECT_EQ(chat(""), std::vector<std::string>{done(R"("Add an OpenRouter API key in Settings.")")});
  auto locked = keyed("");
  // An empty key alone asks the user to add one; with this flag the message says instead that the
  // key exists out of reach.
  locked.key_locked = true;
  EXPECT_EQ(chat(locked), std::vector<std::string>{done(R"("The secret store is locked, so the API key cannot be read.")")});
  EXPECT_TRUE(server.requests().empty());
  auto refused = chat("k", "https://127.0.0.1:1/api/v1");
  // A connection that fails still yields exactly one closing event, so the page is not left
  // waiting.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_THAT(refused[0], StartsWith(R"(ai:done {"id":"c1","error":"OpenRouter: Failed to connect)"));
}

TEST_F(ChatStream, CancelTakesEffectAtTheNextPiece) {
  // What the gateway sends after the stop: more lines, or a line without end (whose
  // stop counts at its first piece, not at its long line's error).
  const Json rests[] = {Json::array({": keep-alive\n", data("late"), "data: [DONE]\n"}),
                        Json::array({repeated("x")})};
  for (const Json& rest : rests) {
    // A release stays given: each round waits for its own.
    const std::string go = "go" + std::to_string(&rest - rests);
    // The server sends the first delta, then holds the rest back until the test releases it by
    // this name.
    Json body = {data("Hel"), Json{{"wait", go}}};
    body.insert(body.end(), rest.begin(), rest.end());
    server.routes({{"/api/v1/chat/completions", reply(200, body)}});
    // Both rounds share the host. Without this the second wait would be met by the first round's
    // delta.
    host.clear();
    std::thread stream([&] { chat(); });
    // The stream must be under way before it is cancelled, so that the stop falls between two
    // pieces.
    ASSERT_TRUE(host.wait_for("ai:delta", R"({"id":"c1","text":"Hel"})"));
    // Cancelling only marks the id, and the stream looks at the mark when something arrives. The
    // mark must therefore be set before the server is released, or "late" could still get through.
    ai::cancel(peer.state, "c1");
    server.release(go);
    stream.join();
    EXPECT_EQ(host.lines(), (std::vector<std::string>{delta("Hel"), done()})) << rest;
    // The end of a stream removes its mark, so a later chat with the same id is not cancelled from
    // the start.
    EXPECT_FALSE(ai::is_cancelled(peer.state, "c1"));
  }
  // A stop for an id without a stream only marks it.
  ai::cancel(peer.state, "unknown");
  EXPECT_TRUE(ai::is_cancelled(peer.state, "unknown"));
}

TEST_F(ChatStream, AStopEndsAStreamInASilentRead) {
  // This wait is never released, so no further piece arrives at which a cancel mark could be
  // noticed. Only the stop token can end the read.
  server.routes({{"/api/v1/chat/completions", reply(200, {data("Hel"), Json{{"wait", "never"}}, data("late")})}});
  std::stop_source stop;
  std::thread stream([&] {
    ai::run_chat(peer, server.origin() + "/api/v1", keyed("k"), request, stop.get_token());
  });
  ASSERT_TRUE(host.wait_for("ai:delta", R"({"id":"c1","text":"Hel"})"));
  stop.request_stop();
  stream.join();
  // A requested stop is no error: the stream closes with null, as after a cancel.
  EXPECT_EQ(host.lines(), (std::vector<std::string>{delta("Hel"), done()}));
}

// The commands themselves, dispatched as the window would.
class ChatCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // An address that leads nowhere keeps the commands off the session bus of the machine running
    // the tests.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumra-no-bus", 1);
    setenv("SSL_CERT_FILE", server.cert_file().c_str(), 1);
    // The chat command takes no address, so the test server is put into the application's chat
    // state before the first call.
    app->state<ai::ChatState>().gateway = server.origin() + "/api/v1";
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // The reply is written into a local variable, so this suits only commands that answer before
  // dispatch returns.
  std::string call(const std::string& name, const Json& args) {
    std::string answer;
    bridge.dispatch({name, args, false, [&](lumra::Reply r) { answer = (r.ok ? "ok " : "err ") + r.body; }});
    return answer;
  }

  lumra::test::TempHome settings;
  HttpsServer server;
  // Destroyed in reverse: the application stops and joins its stream threads first.
  WaitingHost host;
  std::unique_ptr<lumra::App> app = lumra::make_app(host);
  // Refers to the application, so it is declared after it and destroyed before it.
  lumra::Bridge bridge{*app, lumra::build_command_table()};
};

TEST_F(ChatCommands, ChatRepliesAtOnceAndStreamsWithTheStoredKey) {
  // The command succeeds even though no key is stored: its reply says only that the chat was
  // accepted, and the failure follows as an event.
  EXPECT_EQ(call("ai_openrouter_chat", {{"id", "a"}, {"model", "m"}, {"messages", Json::array()}}), "ok null");
  EXPECT_TRUE(host.wait_for("ai:done", R"({"id":"a","error":"Add an OpenRouter API key in Settings."})"));

  // Written while the application is already running. The next chat finds the key, so it is looked
  // up for each chat and not once at the start.
  lumra::test::put_file(settings.settings_file(), R"({"openrouter_api_key":" sk "})");
  server.routes({{"/api/v1/chat/completions", reply(200, {data("hi"), "data: [DONE]\n"})}});
  EXPECT_EQ(call("ai_openrouter_chat", {{"id", "b"}, {"model", "m"}, {"messages", {{{"role", "user"}, {"content", "q"}}}}}),
            "ok null");
  EXPECT_TRUE(host.wait_for("ai:done", R"({"id":"b","error":null})"));
  EXPECT_EQ(header(server.requests().at(0), "Authorization"), "Bearer sk");
  EXPECT_EQ(call("ai_cancel", {{"id", "never-started"}}), "ok null");

  // The message list is checked before a stream starts, and the error names the argument, the
  // command and what was wrong with it.
  const std::pair<Json, std::string> rejected[] = {
      {{{"id", "c"}, {"model", "m"}, {"messages", {{{"content", "q"}}}}}, "missing field `role`"},
      {{{"id", "c"}, {"model", "m"}, {"messages", {5}}}, "invalid type: integer `5`, expected struct Message"},
      {{{"id", "c"}, {"model", "m"}, {"messages", {{{"role", "user"}, {"content", nullptr}}}}},
       "invalid type: null, expected a string"},
  };
  for (const auto& [args, detail] : rejected)
    EXPECT_EQ(call("ai_openrouter_chat", args),
              "err invalid args `messages` for command `ai_openrouter_chat`: " + detail);
  auto lines = host.lines();
  // Only the chats "a" and "b" have ended. With the check on "c" after it, this shows that
  // rejected arguments start no stream.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("ai:done"); }), 2);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("\"c\"") != l.npos; }), 0);
}

TEST_F(ChatCommands, DestroyingTheApplicationStopsAndJoinsAStreamThatWaits) {
  lumra::test::put_file(settings.settings_file(), R"({"openrouter_api_key":"sk"})");
  server.routes({{"/api/v1/chat/completions", reply(200, {data("hi"), Json{{"wait", "never"}}, data("late")})}});
  // This test has a host and an application of its own, because it destroys the application and
  // must still read the events afterwards.
  WaitingHost own_host;
  auto own_app = lumra::make_app(own_host);
  own_app->state<ai::ChatState>().gateway = server.origin() + "/api/v1";
  {
    // Kept in an inner scope, because the bridge refers to the application and must be gone before
    // that is destroyed.
    lumra::Bridge own_bridge(*own_app, lumra::build_command_table());
    own_bridge.dispatch({"ai_openrouter_chat", {{"id", "w"}, {"model", "m"}, {"messages", Json::array()}}, false,
                         [](lumra::Reply) {}});
  }
  ASSERT_TRUE(own_host.wait_for("ai:delta", R"({"id":"w","text":"hi"})"));
  // Returns only after the stream's thread has ended, even though the server stays silent. The
  // closing event is therefore already recorded and is read without waiting.
  own_app.reset();
  EXPECT_EQ(own_host.lines(), (std::vector<std::string>{R"(ai:delta {"id":"w","text":"hi"})",
                                                        R"(ai:done {"id":"w","error":null})"}));
}

// A page whose process died asks for no more of its replies: its streams end, even
// in a silent read, and the next page's streams start as before.
TEST_F(ChatCommands, TheEndOfThePageEndsItsStreamsAndLaterOnesRun) {
  lumra::test::put_file(settings.settings_file(), R"({"openrouter_api_key":"sk"})");
  server.routes({{"/api/v1/chat/completions", reply(200, {data("hi"), Json{{"wait", "never"}}, data("late")})}});
  EXPECT_EQ(call("ai_openrouter_chat", {{"id", "w"}, {"model", "m"}, {"messages", Json::array()}}), "ok null");
  ASSERT_TRUE(host.wait_for("ai:delta", R"({"id":"w","text":"hi"})"));
  // Ends the running streams but leaves the application in place, so the same bridge can serve the
  // next page.
  lumra::end_page_work(*app);
  ASSERT_TRUE(host.wait_for("ai:done", R"({"id":"w","error":null})"));

  // Shows that the stop does not outlast the streams it was meant for: a chat started afterwards
  // delivers its text and ends normally.
  server.routes({{"/api/v1/chat/completions", reply(200, {data("again"), "data: [DONE]\n"})}});
  EXPECT_EQ(call("ai_openrouter_chat", {{"id", "n"}, {"model", "m"}, {"messages", Json::array()}}), "ok null");
  ASSERT_TRUE(host.wait_for("ai:done", R"({"id":"n","error":null})"));
  // The whole record in order: "late" never appears, and each of the two streams closes exactly
  // once.
  EXPECT_EQ(host.lines(), (std::vector<std::string>{R"(ai:delta {"id":"w","text":"hi"})", R"(ai:done {"id":"w","error":null})",
                                                    R"(ai:delta {"id":"n","text":"again"})",
                                                    R"(ai:done {"id":"n","error":null})"}));
}

}  // namespace
