#pragma once
// A throw-away user for the AI commands run through build/lumra-bridge: a home
// whose login profile puts `bin()` first on the search path, a settings file, a
// private temporary folder, and no reachable secret store (the key, if any,
// comes from the settings file).
//
//   AiHome home;
//   home.settings({{"openrouter_api_key", "sk"}});
//   home.fake_tool("claude", "echo answer");      // logs its call under log("claude")
//   auto run = run_bridge({{"ai_complete", {...}}}, home.setup());
//   EXPECT_EQ(home.call("claude").args, (std::vector<std::string>{"-p", ...}));
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "support/bridge_runner.hpp"
#include "support/temp_folder.hpp"

namespace lumra::test {

// What a fake tool saw of its one call.
struct ToolCall {
  std::vector<std::string> args;
  std::string cwd;
  std::string stdin_text;
  std::string env;  // `env` output, one "NAME=value" per line
};

class AiHome {
 public:
  AiHome();

  const std::string& path() const { return temp_.path(); }
  std::string bin() const { return temp_ / "bin"; }
  std::string tmp() const { return temp_ / "tmp"; }

  // Writes the settings file with these keys (the rest take their defaults).
  void settings(const Json& keys) const;

  // An executable `bin()/name` that records its call, then runs `body`.
  void fake_tool(std::string_view name, std::string_view body) const;
  ToolCall call(std::string_view name) const;

  // The bridge's environment for this user; `extra` entries added.
  BridgeSetup setup(const std::map<std::string, std::string>& extra = {}) const;

 private:
  TempFolder temp_;
};

}  // namespace lumra::test
