#include "support/settings_support.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>


namespace lumra::test {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

// Runs a shell command line; its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  int status = pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// This process's environment with `overrides` ("NAME=value") put in; the last
// entry for a name wins.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> result;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    bool replaced = false;
    for (const auto& o : overrides) replaced |= name_of(o) == name_of(text);
    if (!replaced) result.push_back(text);
  }
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < overrides.size(); ++j) later |= name_of(overrides[j]) == name_of(overrides[i]);
    if (!later) result.push_back(overrides[i]);
  }
  return result;
}

constexpr const char* entry_attributes = "application dev.lumra.ide entry openrouter_api_key";

}  // namespace

SettingsHome::SettingsHome()
    : root_(temp_.path()), old_home_(get("HOME")), old_data_(get("XDG_DATA_HOME")) {
  setenv("HOME", root_.c_str(), 1);
  setenv("XDG_DATA_HOME", data().c_str(), 1);
}

SettingsHome::~SettingsHome() {
  restore("HOME", old_home_);
  restore("XDG_DATA_HOME", old_data_);
}

std::vector<std::string> SettingsHome::env() const {
  return {"HOME=" + root_.string(), "XDG_DATA_HOME=" + data().string()};
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void put_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

mode_t file_mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::optional<std::string> stored_key() {
  auto [out, status] = run(std::string("secret-tool lookup ") + entry_attributes + " 2>/dev/null");
  if (status != 0) return std::nullopt;
  return out;
}

void clear_stored_key() { run(std::string("secret-tool clear ") + entry_attributes + " 2>/dev/null"); }

BridgeSession::BridgeSession(const std::vector<std::string>& env) {
  std::vector<std::string> entries = environment_with(env);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  child_ = ::fork();
  if (child_ < 0) throw std::runtime_error("fork failed");
  if (child_ == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(LUMRA_BRIDGE_BIN), nullptr};
    ::execve(LUMRA_BRIDGE_BIN, argv, envp.data());
    _exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  input_ = to_child[1];
  output_ = ::fdopen(from_child[0], "r");
}

BridgeSession::~BridgeSession() {
  ::close(input_);
  if (output_) std::fclose(output_);
  int status = 0;
  ::waitpid(child_, &status, 0);
}

std::string BridgeSession::call(const std::string& cmd, const std::string& args_json) {
  const std::string id = std::to_string(next_id_++);
  const std::string line = "{\"id\":" + id + ",\"cmd\":\"" + cmd + "\",\"args\":" + args_json + "}\n";
  if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("the bridge closed its input");
  const std::string prefix = "{\"id\":" + id + ",";
  char* text = nullptr;
  size_t capacity = 0;
  std::string reply;
  while (::getline(&text, &capacity, output_) > 0) {
    std::string got = text;
    if (got.ends_with('\n')) got.pop_back();
    if (got.starts_with(prefix)) {
      reply = got;
      break;
    }
  }
  std::free(text);
  return reply;
}

bool SecretStoreLease::available() { return std::getenv("LUMRA_IN_SESSION") != nullptr; }

SecretStoreLease::SecretStoreLease() {
  fd_ = ::open("/tmp/lumra-secret-store-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot take the secret-store test lock");
  clear_stored_key();
}

SecretStoreLease::~SecretStoreLease() {
  clear_stored_key();
  ::close(fd_);
}

}  // namespace lumra::test
