#pragma once
// Settings tests: the default record, and the secret-store entry seen from
// outside the program.
#include <optional>
#include <string>

namespace lumra::test {

// The default record as a compact reply.
inline constexpr const char* default_settings_json =
    R"({"projects":[],"active_project":null,"openrouter_api_key":"","openrouter_model":"anthropic/claude-sonnet-4.5",)"
    R"("lumra_model":"","claude_model":"","codex_model":"","grok_model":"","lumra_args":"","claude_args":"",)"
    R"("codex_args":"","grok_args":"","commit_provider":"claude","commit_instructions":"","claude_sessions":{},)"
    R"("ai_tabs":{},"font_size":13,"tab_size":4,"word_wrap":false,"theme":"dark","sidebar_width":280,)"
    R"("ai_panel_width":460,"terminal_height":260,"language_servers":true})";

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
