/*
 * Runs the bridge once through the shell, with its input, output and errors redirected to files in
 * a fresh temporary folder. As the input is complete before the start and the output goes to
 * files, neither side can block on a full pipe. reply_for then searches the collected lines.
 */
#include "support/core_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lumra::test {

std::string temp_folder() {
  // mkdtemp replaces the six X in place, so it needs a writable string. The caller owns the folder
  // and has to remove it.
  std::string pattern = (std::filesystem::temp_directory_path() / "lumra-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

namespace {
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

BridgeRun run_bridge(const std::vector<std::string>& requests, const std::vector<std::string>& env) {
  std::string dir = temp_folder();
  {
    std::ofstream in(dir + "/in");
    for (const auto& r : requests) in << r << "\n";
  }
  // env takes its -u options before the assignments.
  std::string command = "env";
  // "-HOME" becomes -u 'HOME'. Variables that no entry names keep the value inherited from the
  // test process.
  for (const auto& e : env)
    if (e.starts_with("-")) command += " -u " + quoted(e.substr(1));
  for (const auto& e : env)
    if (!e.starts_with("-")) command += " " + quoted(e);
  command += std::string(" ") + LUMRA_BRIDGE_BIN + " <" + dir + "/in >" + dir + "/out 2>" + dir + "/err";
  BridgeRun run;
  int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::istringstream out(read_file(dir + "/out"));
  for (std::string line; std::getline(out, line);) run.lines.push_back(line);
  run.errors = read_file(dir + "/err");
  std::filesystem::remove_all(dir);
  return run;
}

std::string reply_for(const BridgeRun& run, int id) {
  // The closing comma keeps id 1 from matching the reply to id 10.
  std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  for (const auto& line : run.lines)
    if (line.starts_with(prefix)) return line;
  return "";
}

}  // namespace lumra::test
