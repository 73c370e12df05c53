// A real language server through build/lumra-bridge, driven one request at a
// time the way the page drives it.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/json_writer.hpp"
#include "platform/process.hpp"
#include "support/temp_folder.hpp"

namespace lumra {
namespace {

using namespace std::chrono_literals;
using platform::Stdio;

// Owns one bridge process and talks to it in lines of JSON. Replies and events share its output,
// so `call` sets aside the events it meets and `event` looks through those before it reads
// further. It is meant for one thread and one call at a time.
class LiveBridge {
 public:
  explicit LiveBridge(const std::map<std::string, std::string>& env) {
    platform::Command bridge(LUMRA_BRIDGE_BIN);
    for (const auto& [name, value] : env) bridge.env(name, value);
    // Errors go to null because nobody here reads them, and an unread pipe could fill up and block
    // the bridge.
    auto started = bridge.std_in(Stdio::piped).std_out(Stdio::piped).std_err(Stdio::null).spawn();
    if (!started) throw std::runtime_error("lumra-bridge did not start: " + started.error());
    child_.emplace(std::move(*started));
  }
  // End of input: the bridge answers what is pending, runs the exit hook and ends.
  ~LiveBridge() {
    // The input has to be closed before the wait: with the pipe still open the bridge would see no
    // end of input and the wait might not return.
    child_->in().close();
    (void)child_->wait();
  }

  // The reply {"ok":…} or {"err":…} without its id.
  Json call(const std::string& cmd, const Json& args) {
    // Ids count up from 1, so a reply can be matched to its call. A line that is neither an event
    // nor this reply is dropped.
    const int id = ++last_id_;
    auto line = compact(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
    if (!child_->in().write_all(line)) throw std::runtime_error("lumra-bridge stopped reading");
    for (;;) {
      Json next = read_line();
      if (next.contains("event")) {
        events_.push_back(std::move(next));
      } else if (next["id"] == id) {
        next.erase("id");
        return next;
      }
    }
  }

  // The first event, seen or still to come, whose payload `wanted` accepts.
  Json event(const std::string& name, const std::function<bool(const Json&)>& wanted) {
    // The search starts at the oldest event each time and removes nothing, so the same event can
    // satisfy two calls; `wanted` has to be narrow enough to tell them apart. It must not call
    // back into the bridge, since a growing `events_` would invalidate the candidate it is looking
    // at.
    for (std::size_t seen = 0;; ++seen) {
      while (seen >= events_.size()) events_.push_back(read_line());
      const Json& candidate = events_[seen];
      if (candidate.value("event", "") == name && wanted(candidate["payload"])) return candidate["payload"];
    }
  }

 private:
  Json read_line() {
    // One deadline covers the whole line, so output that trickles in without a line end cannot
    // extend it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      // One read may bring several lines. The buffer is searched before polling, or a line already
      // here would wait for output that may not come.
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        Json line = Json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{child_->out().get(), POLLIN, 0};
      // The check for remaining time comes first because poll treats a negative timeout as no
      // limit.
      if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error("lumra-bridge said nothing for 30 s");
      auto chunk = child_->out().read_some();
      if (!chunk || chunk->empty()) throw std::runtime_error("lumra-bridge ended");
      buffer_ += *chunk;
    }
  }

  // Optional because the child exists only after the spawn in the constructor has succeeded.
  std::optional<platform::Child> child_;
  std::string buffer_;
  std::vector<Json> events_;
  int last_id_ = 0;
};

// Sends one protocol message; the page's client builds these.
void send(LiveBridge& bridge, std::uint64_t server, const Json& message) {
  // The message is JSON carried as a string inside the JSON arguments, so it is encoded twice;
  // `body_of` undoes the inner step for what comes back.
  EXPECT_EQ(compact(bridge.call("lsp_send", {{"id", server}, {"body", compact(message)}})), R"({"ok":null})");
}

Json body_of(const Json& payload) { return Json::parse(payload["body"].get<std::string>()); }

TEST(Clangd, AnswersInitializeAndReportsTheErrorOfACFile) {
  test::TempFolder temp;
  const std::string project = temp / "project";
  test::put_file(project + "/main.c", "int main(void) { return undefined_name; }\n");
  // Home and cache folders are temporary, so settings and cached data of the account running the
  // test stay out of it.
  LiveBridge bridge({{"HOME", temp / "home"}, {"XDG_CACHE_HOME", temp / "cache"}});

  auto listed = bridge.call("lsp_servers", Json::object())["ok"];
  EXPECT_NE(std::find(listed.begin(), listed.end(), Json{{"language", "c"}, {"program", "clangd"}}), listed.end());

  auto started = bridge.call("lsp_start", {{"root", project}, {"program", "clangd"}});
  ASSERT_TRUE(started.contains("ok")) << started;
  // This id is the bridge's name for the server process. The "id" of 1 in the message below
  // belongs to the protocol, and the two are unrelated.
  const auto server = started["ok"].get<std::uint64_t>();

  const std::string root_uri = "file://" + project, file_uri = root_uri + "/main.c";
  send(bridge, server,
       {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
        {"params", {{"processId", nullptr}, {"rootUri", root_uri}, {"capabilities", Json::object()}}}});
  // Notifications carry no id; the default of 0 lets them fail the comparison instead of throwing.
  auto answer = body_of(bridge.event("lsp-message", [&](const Json& p) {
    return p["id"] == server && body_of(p).value("id", 0) == 1;
  }));
  EXPECT_TRUE(answer["result"].contains("capabilities")) << answer;

  // The protocol wants this notification after the answer to initialize and before documents are
  // opened, so the order of these sends matters.
  send(bridge, server, {{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", Json::object()}});
  send(bridge, server,
       {{"jsonrpc", "2.0"}, {"method", "textDocument/didOpen"},
        {"params", {{"textDocument", {{"uri", file_uri}, {"languageId", "c"}, {"version", 1},
                                      {"text", "int main(void) { return undefined_name; }\n"}}}}}});
  // A server may publish an empty list for a file first, so the wait passes over those until one
  // holds a diagnostic.
  auto published = body_of(bridge.event("lsp-message", [&](const Json& p) {
    auto message = body_of(p);
    return message.value("method", "") == "textDocument/publishDiagnostics" &&
           message["params"]["uri"] == file_uri && !message["params"]["diagnostics"].empty();
  }));
  EXPECT_NE(published["params"]["diagnostics"][0]["message"].get<std::string>().find("undefined_name"),
            std::string::npos)
      << published;

  // Arguments are decoded by key and kind before anything reaches the server.
  EXPECT_EQ(bridge.call("lsp_send", {{"id", "1"}, {"body", "{}"}})["err"],
            "invalid args `id` for command `lsp_send`: invalid type: string, expected u64");
  EXPECT_EQ(compact(bridge.call("lsp_stop", {{"id", server}})), R"({"ok":null})");
  // The result is not needed: `event` throws if the bridge falls silent or ends, so returning at
  // all is the check. Waiting here also puts the last send after the server's end.
  bridge.event("lsp-exit", [&](const Json& p) { return p["id"] == server; });
  EXPECT_EQ(bridge.call("lsp_send", {{"id", server}, {"body", "{}"}})["err"], "That language server has stopped.");
}

}  // namespace
}  // namespace lumra
