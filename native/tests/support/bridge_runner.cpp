/*
 * Runs the bridge as a child process and exchanges one JSON object per line with it. run_bridge
 * hands over all requests at once and sorts the finished output into replies, events and notices.
 * BridgeSession keeps the pipes open, and its call() sends one request and reads lines until the
 * matching reply. Both build the child and the request lines with the same helpers and number
 * requests from 1.
 */
#include "support/bridge_runner.hpp"

#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "support/unprivileged.hpp"

namespace lumra::test {
namespace {

// Bounds the whole run in run_bridge, but starts afresh with each next_line() of a session.
constexpr auto reply_limit = std::chrono::minutes(2);

platform::Command bridge_command(const BridgeSetup& setup) {
  // With a wrapper, its first entry is the program to start and the rest are its arguments: {"sh",
  // "-c", S} runs sh -c S BRIDGE, which makes the bridge's path $0 inside S.
  platform::Command bridge(setup.wrapper.empty() ? std::string(LUMRA_BRIDGE_BIN) : setup.wrapper.front());
  if (!setup.wrapper.empty()) {
    bridge.args(std::vector<std::string>(setup.wrapper.begin() + 1, setup.wrapper.end()));
    bridge.arg(LUMRA_BRIDGE_BIN);
  }
  for (const auto& [name, value] : setup.env) bridge.env(name, value);
  for (const auto& name : setup.remove) bridge.env_remove(name);
  if (setup.cwd) bridge.cwd(*setup.cwd);
  return bridge;
}

std::string request_line(int id, const std::string& cmd, const Json& args) {
  return compact(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
}

}  // namespace

void run_unprivileged(BridgeSetup& setup, const std::vector<gid_t>& groups) {
  // As root this replaces a wrapper already present in `setup`.
  if (::geteuid() == 0) setup.wrapper = unprivileged_wrapper(groups);
}

void give_to_bridge_user(const std::string& path) {
  if (::geteuid() == 0) give_to_unprivileged_user(path);
}

std::string BridgeResult::outcome(int id) const {
  auto found = replies.find(id);
  if (found == replies.end()) return "";
  // Works on a copy, because the stored reply has to keep its id.
  Json rest = found->second;
  rest.erase("id");
  return compact(rest);
}

std::string BridgeResult::error(int id) const {
  auto found = replies.find(id);
  if (found == replies.end() || !found->second.contains("err")) return "";
  return found->second["err"].get<std::string>();
}

BridgeResult run_bridge(const std::vector<BridgeRequest>& requests, const BridgeSetup& setup) {
  std::string lines;
  int id = 0;
  for (const auto& request : requests) lines += request_line(++id, request.cmd, request.args);
  auto ran = bridge_command(setup).input(std::move(lines)).output(reply_limit);
  if (!ran) throw std::runtime_error("lumra-bridge did not start: " + ran.error());
  if (ran->timed_out) throw std::runtime_error("lumra-bridge did not finish");
  BridgeResult result;
  result.errors = ran->err;
  // Death by a signal is reported and not thrown, so a test can still look at the replies written
  // before it.
  result.signal = ran->status.signal();
  std::istringstream out(ran->out);
  for (std::string line; std::getline(out, line);) {
    Json parsed = Json::parse(line);
    // Events are picked out before the id is looked at, and what has neither key is a notice.
    // Should an id come twice, the later reply replaces the earlier.
    if (parsed.contains("event"))
      result.events.push_back(parsed);
    else if (!parsed.contains("id"))
      result.notices.push_back(parsed);
    else
      result.replies[parsed["id"].get<int>()] = parsed;
  }
  return result;
}

BridgeSession::BridgeSession(const BridgeSetup& setup) {
  // Standard error goes straight to the test's own: nobody reads it here, and a full pipe would
  // block the bridge.
  auto started =
      bridge_command(setup).std_in(platform::Stdio::piped).std_out(platform::Stdio::piped).std_err(platform::Stdio::inherit).spawn();
  if (!started) throw std::runtime_error("lumra-bridge did not start: " + started.error());
  child_.emplace(std::move(*started));
}

BridgeSession::~BridgeSession() {
  // Closing the input comes first, as the bridge exits only after that. Draining the output keeps
  // it from blocking on a full pipe; the loop ends when next_line() throws, at the end of output
  // or at the time limit. kill then ends a bridge that is stuck, and wait collects the child.
  child_->in().close();
  // At the end of its input the bridge answers what is pending and exits.
  try {
    while (true) (void)next_line();
  } catch (const std::runtime_error&) {
  }
  (void)child_->kill();
  (void)child_->wait();
}

int BridgeSession::send(const std::string& cmd, const std::string& args_json) {
  int id = next_id_++;
  if (!child_->in().write_all(request_line(id, cmd, Json::parse(args_json))))
    throw std::runtime_error("the bridge closed its input");
  return id;
}

std::string BridgeSession::next_line() {
  const auto deadline = std::chrono::steady_clock::now() + reply_limit;
  for (;;) {
    // One read can bring several lines or part of one, so the buffer is searched before waiting.
    // "a\nb" returns "a" and leaves "b" to be completed by a later read.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    // Worked out anew on every round, so a line that trickles in piece by piece cannot stretch the
    // limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{child_->out().get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
      throw std::runtime_error("no line from the bridge in time");
    auto chunk = child_->out().read_some();
    // An empty chunk means end of output; an unfinished last line left in buffer_ is not returned.
    if (!chunk || chunk->empty()) throw std::runtime_error("the bridge ended its output");
    buffer_ += *chunk;
  }
}

std::string BridgeSession::call(const std::string& cmd, const std::string& args_json) {
  // The comma belongs to the prefix: without it, id 1 would also match the reply to id 12. The
  // match relies on the id being the first key of a reply.
  const std::string prefix = "{\"id\":" + std::to_string(send(cmd, args_json)) + ",";
  for (;;) {
    std::string line = next_line();
    if (line.starts_with(prefix)) return line;
  }
}

}  // namespace lumra::test
