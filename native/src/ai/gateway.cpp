/*
 * Talks to the HTTP chat gateway for one-shot answers and the model list, and holds the helpers
 * for keys, headers and error texts that both share with other callers. A request passes through
 * the same stages each time: transport failure, error status, a reply cut at its limit, JSON that
 * does not parse, and then the lookup of the wanted part. Each stage returns an error text instead
 * of throwing. The JSON lookups accept replies of an unexpected shape and report them as nothing
 * found.
 */
#include "ai/gateway.hpp"

#include <algorithm>

#include "ai/run.hpp"
#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::ai {
namespace {

namespace http = platform::http;

constexpr std::string_view referer = "https://lumra.dev/ide";
constexpr std::size_t error_body_characters = 400;

std::string failed_text(const std::string& error) { return "OpenRouter: " + error; }

// A JSON reply within its limit; an error reply's body keeps its start for the message.
constexpr http::BodyLimits reply_limits{.success = json_reply_limit, .error = error_body_limit};

// A body cut at a byte limit may end inside a character.
std::string_view without_cut_character(std::string_view body) {
  // A UTF-8 character has at most four bytes, so a cut leaves at most three of an unfinished one.
  // A body ending in the first byte of "é" (C3 without A9) loses one byte and is valid again. Text
  // that is invalid further in stays invalid after three steps, and the caller deals with it.
  for (int i = 0; i < 3 && !body.empty() && !platform::valid_utf8(body); ++i) body.remove_suffix(1);
  return body;
}

std::expected<SortedJson, std::string> parse_reply(const http::Response& reply) {
  // Tested before parsing, since a cut body would otherwise be reported as a syntax error and hide
  // the real cause.
  if (reply.cut) return std::unexpected(http::too_large_text(json_reply_limit));
  try {
    return SortedJson::parse(reply.body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(json_error_text(error));
  }
}

// Errors leaving this function may still contain the key, for instance when a reply without text
// is quoted whole; complete_with_gateway hides it before passing them on.
std::expected<std::string, std::string> ask_gateway(std::string_view base, const std::string& key,
                                                    const std::string& prompt, const std::string& model) {
  SortedJson message = {{"content", prompt}, {"role", "user"}};
  SortedJson body = {{"messages", SortedJson::array({message})}, {"model", model}, {"temperature", 0.3}};
  auto reply = http::fetch({.method = "POST",
                            .url = std::string(base) + "/chat/completions",
                            .headers = chat_headers(key),
                            .body = request_body(body)},
                           gateway_options(), reply_limits);
  if (!reply) return std::unexpected(failed_text(reply.error()));
  // Comes before the parse because an error reply need not be JSON; answered_text copes with
  // either kind.
  if (reply->status >= 400) return std::unexpected(answered_text(reply->status, reply->body, key));
  auto parsed = parse_reply(*reply);
  if (!parsed) return std::unexpected(parsed.error());
  const SortedJson* content = choice_content(*parsed, "message");
  if (!content) return std::unexpected("OpenRouter returned no text: " + request_body(*parsed));
  return shell::trim_white_space(content->get<std::string>());
}

// A size that is missing, negative, fractional or not a number gives 0, so one odd entry does not
// spoil the list: 128000 stays 128000, while -1 and "128k" become 0.
std::uint64_t context_length(const SortedJson& model) {
  auto found = model.find("context_length");
  if (found == model.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
  return 0;
}

}  // namespace

http::Options gateway_options() {
  http::Options options;
  options.protocols = "https";
  options.redirects = http::Redirects::same_origin;
  options.connect_limit = std::chrono::seconds(20);
  options.idle_limit = std::chrono::seconds(300);
  return options;
}

std::string gateway_key(const settings::Settings& record) { return shell::trim_white_space(record.openrouter_api_key); }

std::string no_key_text(const settings::Settings& record, std::string_view missing) {
  return std::string(record.key_locked ? locked_key_text : missing);
}

std::vector<std::string> chat_headers(const std::string& key) {
  return {"Authorization: Bearer " + key, "HTTP-Referer: " + std::string(referer), "X-Title: Lumra IDE",
          "Content-Type: application/json"};
}

// The replace handler turns invalid UTF-8 inside a string into U+FFFD; with the default one, dump
// would throw on such a prompt.
std::string request_body(const SortedJson& body) { return body.dump(-1, ' ', false, SortedJson::error_handler_t::replace); }

// The result is a copy because `text` only views the exception's own message, which goes away with
// the exception.
std::string json_error_text(const nlohmann::json::exception& error) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the reader's text.
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// The result points into `reply`, which must outlive it. `find` on a value that is not an object
// gives end(), so a choice that is a number or null ends in nullptr, not an exception; `front`
// does need the check for an empty list.
const SortedJson* choice_content(const SortedJson& reply, std::string_view part) {
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return nullptr;
  auto inner = choices->front().find(part);
  if (inner == choices->front().end()) return nullptr;
  auto content = inner->find("content");
  if (content == inner->end() || !content->is_string()) return nullptr;
  return &*content;
}

// Like choice_content, returns a pointer into `reply`. An `error` that is a plain string has no
// members to find and gives nullptr.
const SortedJson* error_message(const SortedJson& reply) {
  auto error = reply.find("error");
  if (error == reply.end()) return nullptr;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return nullptr;
  return &*message;
}

std::string hide_key(std::string text, std::string_view key) {
  // An empty key would be found at every position, and the loop would never end.
  if (key.empty()) return text;
  // The "…" takes three bytes in UTF-8, so the search resumes right behind it. With the key "abc",
  // "xabcabc" is replaced at 1, searched again from 4, and ends as "x……".
  for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += 3) text.replace(at, key.size(), "…");
  return text;
}

std::string error_text(std::string_view body, std::string_view key) {
  // With exceptions turned off, text that is not JSON gives a discarded value; error_message finds
  // nothing in it, and the raw body is used.
  SortedJson parsed = SortedJson::parse(body, nullptr, false);
  if (const SortedJson* message = error_message(parsed)) return hide_key(message->get<std::string>(), key);
  // Hidden before the cut, so no part of the key is left at its end.
  return first_characters(hide_key(std::string(body), key), error_body_characters);
}

// With an empty or unusable body the text simply ends after the colon, as in "OpenRouter answered
// 502: ".
std::string answered_text(long status, std::string_view body, std::string_view key) {
  body = without_cut_character(body);
  return "OpenRouter answered " + std::to_string(status) + ": " +
         error_text(platform::valid_utf8(body) ? body : std::string_view(), key);
}

std::expected<std::string, std::string> complete_with_gateway(std::string_view base, const std::string& prompt,
                                                              const std::optional<std::string>& model,
                                                              const settings::Settings& record) {
  std::string key = gateway_key(record);
  if (key.empty()) return std::unexpected(no_key_text(record));
  auto answer = ask_gateway(base, key, prompt, model.value_or(record.openrouter_model));
  // The single place where each error of ask_gateway passes, whichever stage it came from.
  if (!answer) return std::unexpected(hide_key(std::move(answer.error()), key));
  return answer;
}

std::expected<std::vector<ModelInfo>, std::string> list_models(std::string_view base,
                                                               const settings::Settings& record) {
  const std::string url = std::string(base) + "/models";
  std::string key = gateway_key(record);
  std::vector<std::string> headers;
  // The key is optional here: without one the list is requested with no authorization header.
  if (!key.empty()) headers.push_back("Authorization: Bearer " + key);
  // The body of an error reply is not read.
  auto reply = http::fetch({.method = "GET", .url = url, .headers = headers}, gateway_options(),
                           {.success = json_reply_limit, .error = 0});
  if (!reply) return std::unexpected(failed_text(reply.error()));
  if (reply->status >= 400) return std::unexpected(failed_text(url + ": status code " + std::to_string(reply->status)));
  auto parsed = parse_reply(*reply);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<ModelInfo> models;
  auto data = parsed->is_object() ? parsed->find("data") : parsed->end();
  // A reply without a `data` list gives an empty list of models, not an error.
  if (data == parsed->end() || !data->is_array()) return models;
  for (const auto& item : *data) {
    // An entry without a text id is left out, since the id is what the list is sorted by; a
    // missing name only becomes an empty one.
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string()) continue;
    auto name = item.find("name");
    models.push_back({id->get<std::string>(),
                      name != item.end() && name->is_string() ? name->get<std::string>() : std::string(),
                      context_length(item)});
  }
  std::ranges::stable_sort(models, {}, &ModelInfo::id);
  return models;
}

Json to_json(const std::vector<ModelInfo>& models) {
  Json out = Json::array();
  for (const auto& m : models) out.push_back(Json{{"id", m.id}, {"name", m.name}, {"context", m.context}});
  return out;
}

}  // namespace lumra::ai
