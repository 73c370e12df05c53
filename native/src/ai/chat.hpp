#pragma once
// Streamed chat replies: the state of stopped requests and the stream itself,
// which sends "ai:delta" events and exactly one "ai:done" per request.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/gateway.hpp"
#include "core/app.hpp"
#include "core/args.hpp"
#include "core/poison.hpp"

namespace lumra::ai {

// Ids of chat requests the user stopped.
struct ChatState {
  Poisonable<std::set<std::string>> cancelled;
  // Fixed for the program; the test driver and the automation build may point it
  // at a local server before the first command.
  std::string gateway{default_gateway};
};

struct Message {
  std::string role;
  std::string content;
};

struct ChatRequest {
  std::string id;
  std::string model;
  std::vector<Message> messages;
};

// Reads the `messages` argument: a list of {role, content} objects.
const RecordReader<std::vector<Message>>& messages_reader();

void cancel(ChatState& state, const std::string& id);
bool is_cancelled(ChatState& state, const std::string& id);

// Sends the stream's one "ai:done" and forgets that it was stopped.
void finish_chat(App& app, const std::string& id, const std::optional<std::string>& error);

// The whole stream on the calling thread, from the request to its "ai:done";
// `key` is the trimmed gateway key.
void run_chat(App& app, std::string_view base, const std::string& key, const ChatRequest& request);

}  // namespace lumra::ai
