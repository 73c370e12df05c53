#pragma once
// Runs build/lumra-bridge as a real child process: the requests go in as lines
// (each numbered 1, 2, ... in order), every output line comes back parsed.
//
//   BridgeSetup setup;
//   setup.env["SHELL"] = fake_shell;        // added or replaced
//   setup.remove.push_back("CLAUDECODE");   // taken out of the inherited environment
//   setup.cwd = folder;                     // the bridge's working folder
//   auto run = run_bridge({{"fs_read", {{"path", file}}}}, setup);
//   EXPECT_EQ(run.outcome(1), R"({"ok":{"content":"hi","binary":false,"size":2}})");
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"

namespace lumra::test {

struct BridgeSetup {
  std::map<std::string, std::string> env;
  std::vector<std::string> remove;
  std::optional<std::string> cwd;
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
  // The reply without its id, compact: {"ok":VALUE} or {"err":"TEXT"}; "" when missing.
  std::string outcome(int id) const;
  // The error text of a failed reply, "" otherwise.
  std::string error(int id) const;
};

// Starting the bridge or reading its output failing is a test failure (thrown).
BridgeResult run_bridge(const std::vector<BridgeRequest>& requests, const BridgeSetup& setup = {});

}  // namespace lumra::test
