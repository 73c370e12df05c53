#pragma once
// Runs build/lumra-bridge with a chosen environment and request lines.
#include <string>
#include <vector>

namespace lumra::test {

struct BridgeRun {
  std::vector<std::string> lines;  // standard output, one entry per line
  std::string errors;              // standard error
  int status = -1;
};

// `env` entries are "NAME=value" added to a clean environment (PATH kept); a
// "-NAME" entry removes NAME.
BridgeRun run_bridge(const std::vector<std::string>& requests, const std::vector<std::string>& env = {});

// The reply line for request `id`, or "" when there is none.
std::string reply_for(const BridgeRun& run, int id);

std::string temp_folder();

}  // namespace lumra::test
