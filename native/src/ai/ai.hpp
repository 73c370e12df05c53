#pragma once
// The AI assistant's providers, one-shot completions and Claude Code sessions.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/run.hpp"
#include "core/json.hpp"
#include "settings/settings.hpp"

namespace lumra::ai {

// The maker's one-line installer of its own agent tool; the AI dock's install
// flow puts the same command on a shell's command line.
inline constexpr std::string_view lumra_installer = "curl -fsSL https://lumra.dev/install.sh | sh";

struct Provider {
  std::string id;
  std::string name;
  std::string kind;  // "cli" or "api"
  bool available = false;
  std::string detail;
};

// The five providers in their fixed order, looked up afresh.
std::vector<Provider> providers(const settings::Settings& record);
Json to_json(const std::vector<Provider>& rows);

// One prompt answered by "grok", "claude", "codex" or "openrouter" (the gateway at
// `gateway`); the answer trimmed.
std::expected<std::string, std::string> complete(std::string_view provider, const std::string& prompt,
                                                 const std::string& cwd, std::optional<std::string> model,
                                                 const settings::Settings& record, std::string_view gateway,
                                                 const RunLimits& limits = {});

struct ClaudeSession {
  std::string id;
  std::string name;
  std::string cwd;
  std::string state;
  std::uint64_t started_at = 0;
};

// The output of `claude agents --json --all`: a list of session objects read
// strictly (texts, a whole startedAt, no key twice); the error names what was
// found and where.
std::expected<std::vector<ClaudeSession>, std::string> parse_sessions(std::string_view output);
Json to_json(const std::vector<ClaudeSession>& sessions);

// Runs the listing and reads it.
std::expected<std::vector<ClaudeSession>, std::string> claude_sessions(const RunLimits& limits = {});

}  // namespace lumra::ai
