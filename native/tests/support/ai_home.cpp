/*
 * Builds a disposable home in a temporary folder and turns it into the environment of a bridge
 * run. The login profile puts bin() before the system folders, so scripts made by fake_tool are
 * found ahead of real programs. Each script logs its call to files under "calls", and call() reads
 * them back once the run is over.
 */
#include "support/ai_home.hpp"

#include <filesystem>

#include "core/json_writer.hpp"

namespace lumra::test {

AiHome::AiHome() {
  std::filesystem::create_directories(tmp());
  std::filesystem::create_directories(bin());
  put_file(temp_ / "home/.profile", "PATH=" + shell_quote(bin()) + ":/usr/bin:/bin; export PATH\n");
}

void AiHome::settings(const Json& keys) const {
  put_file(temp_ / "data/dev.lumra.ide/settings.json", compact(keys));
}

void AiHome::fake_tool(std::string_view name, std::string_view body) const {
  std::string log = shell_quote(temp_ / ("calls/" + std::string(name)));
  std::filesystem::create_directories(temp_ / "calls");
  // Arguments are logged with a NUL after each, so spaces and newlines inside them survive. The
  // logs are opened with ">", so a second call replaces the first. `cat` uses up standard input
  // before `body` starts.
  put_script(bin() + "/" + std::string(name),
             "printf '%s\\0' \"$@\" > " + log + ".args\n"
             "pwd > " + log + ".cwd\n"
             "cat > " + log + ".stdin\n"
             "env > " + log + ".env\n" +
                 std::string(body));
}

ToolCall AiHome::call(std::string_view name) const {
  std::string log = temp_ / ("calls/" + std::string(name));
  ToolCall call;
  std::string args = file_bytes(log + ".args");
  for (std::size_t start = 0; start < args.size();) {
    // "-p\0hi\0" yields "-p" (end 2, next start 3) and then "hi" (end 5, next start 6, the size,
    // which ends the loop).
    std::size_t end = args.find('\0', start);
    call.args.push_back(args.substr(start, end - start));
    start = end + 1;
  }
  call.cwd = file_bytes(log + ".cwd");
  if (call.cwd.ends_with('\n')) call.cwd.pop_back();
  call.stdin_text = file_bytes(log + ".stdin");
  call.env = file_bytes(log + ".env");
  return call;
}

BridgeSetup AiHome::setup(const std::map<std::string, std::string>& extra) const {
  BridgeSetup setup;
  setup.env = {{"SHELL", "/bin/sh"},
               {"HOME", temp_ / "home"},
               {"PATH", "/usr/bin:/bin"},
               {"XDG_DATA_HOME", temp_ / "data"},
               {"TMPDIR", tmp()},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumra-no-bus"}};
  // Applied last, so an extra entry can also replace one of the defaults above.
  for (const auto& [name, value] : extra) setup.env[name] = value;
  return setup;
}

}  // namespace lumra::test
