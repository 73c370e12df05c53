/*
 * Lists the AI providers for the page, each with whether it can be used and a line of detail.
 * Command-line tools count as available when their program is found on the PATH, and the detail is
 * then its path, otherwise advice on installing it. The gateway counts as available when the
 * settings hold a key, and its detail is the chosen model. Rows come in a fixed order and are
 * present even when unavailable.
 */
#include "ai/ai.hpp"
#include "ai/gateway.hpp"
#include "shell/shell.hpp"

namespace lumra::ai {
namespace {

// Nothing is run here, so `available` means the program was found, not that the user is signed in.
Provider tool_row(std::string id, std::string name, std::string program) {
  auto found = shell::which(program);
  std::string detail = found ? *found
                             : "`" + program + "` is not on your PATH. Install the CLI and sign in from a terminal.";
  return {std::move(id), std::move(name), "cli", found.has_value(), std::move(detail)};
}

}  // namespace

std::vector<Provider> providers(const settings::Settings& record) {
  std::vector<Provider> rows;
  auto lumra = shell::which("lumra");
  rows.push_back({"lumra", "Lumra AI", "cli", lumra.has_value(),
                  lumra ? *lumra
                        : "`lumra` is not installed. Install it from this tab, or run `" + std::string(lumra_installer) +
                              "`."});
  rows.push_back(tool_row("claude", "Claude Code", "claude"));
  rows.push_back(tool_row("codex", "Codex", "codex"));
  rows.push_back(tool_row("grok", "Grok", "grok"));
  bool keyed = !gateway_key(record).empty();
  rows.push_back({"openrouter", "OpenRouter", "api", keyed,
                  keyed ? record.openrouter_model : no_key_text(record, "Add an API key in Settings.")});
  return rows;
}

Json to_json(const std::vector<Provider>& rows) {
  Json out = Json::array();
  for (const auto& row : rows)
    out.push_back(Json{{"id", row.id}, {"name", row.name}, {"kind", row.kind}, {"available", row.available},
                       {"detail", row.detail}});
  return out;
}

}  // namespace lumra::ai
