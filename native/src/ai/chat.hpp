#pragma once
// Streamed chat replies: the state of stopped requests and the stream itself,
// which sends "ai:delta" events and exactly one "ai:done" per request.
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "ai/gateway.hpp"
#include "core/app.hpp"
#include "core/args.hpp"
#include "core/poison.hpp"
#include "platform/thread.hpp"

namespace lumra::ai {

// Ids of chat requests the user stopped, and the streams' threads.
struct ChatState {
  Poisonable<std::set<std::string>> cancelled;
  // Fixed for the program; the test driver and the automation build may point it
  // at a local server before the first command.
  std::string gateway{default_gateway};
  // Last, so that the streams are stopped and joined before the rest goes.
  platform::ThreadSet streams;
};

// Where a stream's events go and what it reads: its state and the page.
struct ChatPeer {
  ChatState& state;
  PageHost& host;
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
void finish_chat(const ChatPeer& peer, const std::string& id, const std::optional<std::string>& error);

// The whole stream on the calling thread, from the request to its "ai:done",
// with the gateway key of `record`. A stop ends it at once, even in a silent read.
void run_chat(const ChatPeer& peer, std::string_view base, const settings::Settings& record,
              const ChatRequest& request, std::stop_token stop = {}, std::size_t line_limit = stream_line_limit);

}  // namespace lumra::ai
