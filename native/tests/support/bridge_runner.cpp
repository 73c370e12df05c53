#include "support/bridge_runner.hpp"

#include <sstream>
#include <stdexcept>

#include "core/args.hpp"
#include "platform/process.hpp"

namespace lumra::test {

std::string BridgeResult::outcome(int id) const {
  auto found = replies.find(id);
  if (found == replies.end()) return "";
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
  for (const auto& request : requests)
    lines += compact(Json{{"id", ++id}, {"cmd", request.cmd}, {"args", request.args}}) + "\n";
  platform::Command bridge(LUMRA_BRIDGE_BIN);
  for (const auto& [name, value] : setup.env) bridge.env(name, value);
  for (const auto& name : setup.remove) bridge.env_remove(name);
  if (setup.cwd) bridge.cwd(*setup.cwd);
  auto ran = bridge.input(std::move(lines)).output(std::chrono::minutes(2));
  if (!ran) throw std::runtime_error("lumra-bridge did not start: " + ran.error());
  if (ran->timed_out) throw std::runtime_error("lumra-bridge did not finish");
  BridgeResult result;
  result.errors = ran->err;
  std::istringstream out(ran->out);
  for (std::string line; std::getline(out, line);) {
    Json parsed = Json::parse(line);
    if (parsed.contains("event"))
      result.events.push_back(parsed);
    else if (!parsed.contains("id"))
      result.notices.push_back(parsed);
    else
      result.replies[parsed["id"].get<int>()] = parsed;
  }
  return result;
}

}  // namespace lumra::test
