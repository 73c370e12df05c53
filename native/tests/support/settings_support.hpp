#pragma once
// Settings tests: a throw-away home folder, file helpers, and the secret-store
// entry seen from outside the program.
#include <sys/types.h>

#include <cstdio>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace lumra::test {

// The default record as a compact reply.
inline constexpr const char* default_settings_json =
    R"({"projects":[],"active_project":null,"openrouter_api_key":"","openrouter_model":"anthropic/claude-sonnet-4.5",)"
    R"("lumra_model":"","claude_model":"","codex_model":"","grok_model":"","lumra_args":"","claude_args":"",)"
    R"("codex_args":"","grok_args":"","commit_provider":"claude","commit_instructions":"","claude_sessions":{},)"
    R"("ai_tabs":{},"font_size":13,"tab_size":4,"word_wrap":false,"theme":"dark","sidebar_width":280,)"
    R"("ai_panel_width":460,"terminal_height":260,"language_servers":true})";

// A temporary folder used as HOME and XDG_DATA_HOME for this process; the old
// values come back and the folder goes away at the end.
class SettingsHome {
 public:
  SettingsHome();
  ~SettingsHome();
  SettingsHome(const SettingsHome&) = delete;
  SettingsHome& operator=(const SettingsHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path settings_file() const { return data() / "dev.lumra.ide" / "settings.json"; }
  // HOME and XDG_DATA_HOME for a child program.
  std::vector<std::string> env() const;

 private:
  TempFolder temp_;
  std::filesystem::path root_;
  std::optional<std::string> old_home_, old_data_;
};

std::string file_bytes(const std::filesystem::path& path);
void put_file(const std::filesystem::path& path, const std::string& bytes);
mode_t file_mode(const std::filesystem::path& path);

// One run of build/lumra-bridge spoken to a request at a time, so that each
// command sees what the one before it did. `env` entries "NAME=value" are added
// to this process's environment.
class BridgeSession {
 public:
  explicit BridgeSession(const std::vector<std::string>& env);
  ~BridgeSession();
  BridgeSession(const BridgeSession&) = delete;
  BridgeSession& operator=(const BridgeSession&) = delete;

  // Sends {"id":N,"cmd":...,"args":...} and returns the reply line for N.
  std::string call(const std::string& cmd, const std::string& args_json = "{}");

 private:
  pid_t child_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
  int next_id_ = 1;
};

// The secret-store entry of the gateway key through `secret-tool`, outside the
// program: its text, or nothing when there is none.
std::optional<std::string> stored_key();
void clear_stored_key();

// Held by a test that uses the session's secret store: tests run in parallel
// and the entry is one per user. Skips unless the run has its own test session,
// so a developer's own keyring is never touched.
class SecretStoreLease {
 public:
  SecretStoreLease();
  ~SecretStoreLease();
  SecretStoreLease(const SecretStoreLease&) = delete;
  SecretStoreLease& operator=(const SecretStoreLease&) = delete;
  static bool available();

 private:
  int fd_ = -1;
};

}  // namespace lumra::test
