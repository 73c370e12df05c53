#pragma once
// The HTTP chat gateway: its client options and headers, the one-shot completion,
// error replies and the model list. The base address is a parameter everywhere
// (the program's is `default_gateway`).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "platform/http.hpp"
#include "settings/settings.hpp"

namespace lumra::ai {

inline constexpr std::string_view default_gateway = "https://openrouter.ai/api/v1";
inline constexpr std::string_view missing_key_text = "Add an OpenRouter API key in Settings.";
inline constexpr std::string_view locked_key_text = "The secret store is locked, so the API key cannot be read.";

// What the gateway may send: a JSON reply, one line of a stream, the part of an
// error reply's body kept for its message.
inline constexpr std::size_t json_reply_limit = std::size_t(32) << 20;
inline constexpr std::size_t stream_line_limit = std::size_t(1) << 20;
inline constexpr std::size_t error_body_limit = std::size_t(64) << 10;

// Request bodies with their keys in sorted order.
using SortedJson = nlohmann::json;

// HTTPS only, redirects only within the gateway's own origin (the key goes with
// every request), 20 s to connect, 300 s for the next byte, no user agent.
platform::http::Options gateway_options();

// The trimmed gateway key; empty means none.
std::string gateway_key(const settings::Settings& record);

// What a call that needs the key says when `record` has none: `missing`, or, when
// the secret store holds the key locked, that it cannot be read.
std::string no_key_text(const settings::Settings& record, std::string_view missing = missing_key_text);

// The three chat headers and the JSON content type.
std::vector<std::string> chat_headers(const std::string& key);

// Compact JSON with sorted keys.
std::string request_body(const SortedJson& body);

// The JSON reader's own words for a parse failure.
std::string json_error_text(const nlohmann::json::exception& error);

// `choices[0].{part}.content` of a reply, when it is a text.
const SortedJson* choice_content(const SortedJson& reply, std::string_view part);

// `error.message` of a reply, when it is a text.
const SortedJson* error_message(const SortedJson& reply);

// `text` with every occurrence of the gateway key shown as "…" (a gateway may echo
// the authorization header).
std::string hide_key(std::string text, std::string_view key);

// The message to show for an error reply's body: its `error.message`, else its
// first 400 characters; the key never shows in it.
std::string error_text(std::string_view body, std::string_view key = {});

// "OpenRouter answered {status}: {error_text}"; a body that is not UTF-8 counts as
// empty, but one cut at its limit inside a character keeps what came before it.
std::string answered_text(long status, std::string_view body, std::string_view key);

// One prompt, one answer (trimmed). `model` is already trimmed and not blank.
std::expected<std::string, std::string> complete_with_gateway(std::string_view base, const std::string& prompt,
                                                              const std::optional<std::string>& model,
                                                              const settings::Settings& record);

struct ModelInfo {
  std::string id;
  std::string name;
  std::uint64_t context = 0;
};

// The gateway's models sorted by id (stable, byte order).
std::expected<std::vector<ModelInfo>, std::string> list_models(std::string_view base,
                                                               const settings::Settings& record);
Json to_json(const std::vector<ModelInfo>& models);

}  // namespace lumra::ai
