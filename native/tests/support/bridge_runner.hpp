#pragma once
// Drives build/lumra-bridge as a real child process, the one way tests do.
//
// All at once: the requests go in as lines (numbered 1, 2, ... in order), input
// ends, and every output line comes back parsed.
//
//   BridgeSetup setup;
//   setup.env["SHELL"] = fake_shell;        // added or replaced
//   setup.remove.push_back("CLAUDECODE");   // taken out of the inherited environment
//   setup.cwd = folder;                     // the bridge's working folder
//   auto run = run_bridge({{"fs_read", {{"path", file}}}}, setup);
//   EXPECT_EQ(run.outcome(1), R"({"ok":{"content":"hi","binary":false,"size":2}})");
//
// One request at a time, so that each command sees what the one before it did:
//
//   BridgeSession bridge(setup);
//   EXPECT_EQ(bridge.call("settings_load"), R"({"id":1,"ok":{...}})");
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/args.hpp"
#include "platform/process.hpp"

namespace lumra::test {

struct BridgeSetup {
  std::map<std::string, std::string> env = {};
  std::vector<std::string> remove = {};
  std::optional<std::string> cwd = {};
  // A program line the bridge runs under ({"setpriv", ...}, {"sh", "-c", "...; exec \"$0\""}):
  // the bridge's path follows it as the last argument.
  std::vector<std::string> wrapper = {};
};

struct BridgeRequest {
  std::string cmd;
  Json args = Json::object();
};

struct BridgeResult {
  std::map<int, Json> replies;  // by request id: the whole reply object
  std::vector<Json> events;     // {"event":..., "payload":...} in order
  std::vector<Json> notices;    // {"dialog":{...}} and {"restart":true} in order
  std::string errors;           // the bridge's standard error
  std::optional<int> signal;    // the signal that ended the bridge, if one did
  // The reply without its id, compact: {"ok":VALUE} or {"err":"TEXT"}; "" when missing.
  std::string outcome(int id) const;
  // The error text of a failed reply, "" otherwise.
  std::string error(int id) const;
};

// Permissions do not bind root: when the tests run as root the bridge runs as
// "nobody" (uid and gid 65534, a member of `groups` alone) instead, and the paths
// it should own are given to that user with give_to_bridge_user. Otherwise both
// change nothing.
void run_unprivileged(BridgeSetup& setup, const std::vector<gid_t>& groups = {});
void give_to_bridge_user(const std::string& path);

// Starting the bridge or reading its output failing is a test failure (thrown).
BridgeResult run_bridge(const std::vector<BridgeRequest>& requests, const BridgeSetup& setup = {});

class BridgeSession {
 public:
  explicit BridgeSession(const BridgeSetup& setup = {});
  // Ends the input and waits for the bridge to finish what it was asked.
  ~BridgeSession();
  BridgeSession(const BridgeSession&) = delete;
  BridgeSession& operator=(const BridgeSession&) = delete;

  // Sends {"id":N,"cmd":...,"args":...} and returns N.
  int send(const std::string& cmd, const std::string& args_json = "{}");
  // The next output line (a reply or an event), compact; thrown when none comes.
  std::string next_line();
  // Sends the request and returns its reply line; lines before it are passed over.
  std::string call(const std::string& cmd, const std::string& args_json = "{}");

 private:
  std::optional<platform::Child> child_;
  std::string buffer_;
  int next_id_ = 1;
};

}  // namespace lumra::test
