/*
 * Streams one chat completion from the gateway and passes it on as events. run_chat lets stream()
 * send the request; StreamReader cuts the arriving reply into lines and emits "ai:delta" for the
 * text in them, and finish_chat closes with "ai:done". The cancelled ids in ChatState are the
 * shared state: cancel() adds an id, the reader looks for it while the reply comes in, and
 * finish_chat removes it. An empty optional as the outcome means an end without an error text.
 */
#include "ai/chat.hpp"

#include "core/json_writer.hpp"
#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::ai {
namespace {

namespace http = platform::http;

// Stops at the first problem: in each item `role` is checked before `content`, and other keys are
// ignored.
std::expected<std::vector<Message>, std::string> read_messages(const Json& value) {
  if (!value.is_array()) return std::unexpected(mismatch(value, "a sequence"));
  std::vector<Message> messages;
  for (const auto& item : value) {
    if (!item.is_object()) return std::unexpected(mismatch(item, "struct Message"));
    Message message;
    for (auto [key, field] : {std::pair{"role", &Message::role}, std::pair{"content", &Message::content}}) {
      auto found = item.find(key);
      if (found == item.end()) return std::unexpected("missing field `" + std::string(key) + "`");
      auto text = read_text(*found);
      if (!text) return std::unexpected(text.error());
      message.*field = std::move(*text);
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

// Reads the reply as server-sent event lines and turns them into events. Any
// `false` it returns ends the transfer; `outcome` is then the stream's end.
class StreamReader : public http::Receiver {
 public:
  // Peer, id and key are kept as references, so they have to outlive the reader; in stream() they
  // do.
  StreamReader(const ChatPeer& peer, const std::string& id, const std::string& key, std::size_t line_limit)
      : peer_(peer), id_(id), key_(key), line_limit_(line_limit) {}

  bool status(long code) override {
    status_ = code;
    return true;
  }

  bool body(std::string_view piece) override {
    // The status has to be known before the body arrives: an error reply is collected for its
    // message, not read as event lines.
    if (status_ >= 400) return keep_error_body(piece);
    // A stop counts at every piece, also inside a line that has not ended.
    if (is_cancelled(peer_.state, id_)) return end();
    pending_ += piece;
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending_.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!take_line(line)) return false;
    }
    // Erased only after the loop, since each `line` is a view into pending_. What stays is the
    // unfinished line: after "data: a\ndata" that is "data".
    pending_.erase(0, start);
    // Room for the carriage return that may end it.
    if (pending_.size() > line_limit_ + 1) return end(long_line_text());
    return true;
  }

  // The end of a transfer that no line ended: `failed` when it broke off.
  std::optional<std::string> finish(bool failed) {
    // Looked at before `failed`: when the reader ended the transfer itself, its own outcome
    // counts, however the send was reported.
    if (ended_) return outcome_;
    if (status_ >= 400)
      return answered_text(status_, failed ? std::string_view() : std::string_view(error_body_), key_);
    // The last line may lack its line feed.
    if (!failed && !pending_.empty() && !take_line(pending_)) return outcome_;
    return std::nullopt;
  }

  bool replied() const { return status_ != 0; }

 private:
  // Returns false so that callers can write `return end(...)` and stop the transfer in one step.
  // Without an argument the end is quiet, as for "[DONE]" or a cancelled chat.
  bool end(std::optional<std::string> outcome = std::nullopt) {
    ended_ = true;
    outcome_ = std::move(outcome);
    return false;
  }

  // The start of the body is kept for the message; the rest is not waited for.
  bool keep_error_body(std::string_view piece) {
    // error_body_ never grows past the limit, so the subtraction cannot wrap below zero.
    error_body_ += piece.substr(0, error_body_limit - error_body_.size());
    return error_body_.size() < error_body_limit;
  }

  std::string long_line_text() const {
    return "The chat reply had a line longer than " + http::size_text(line_limit_) + ".";
  }

  bool take_line(std::string_view line) {
    // A stop counts before anything of the line is looked at.
    if (is_cancelled(peer_.state, id_)) return end();
    if (line.size() > line_limit_) return end(long_line_text());
    if (!platform::valid_utf8(line)) return end();
    // Blank lines and other fields of the event stream carry no text and are passed over; true
    // keeps the transfer going.
    if (!line.starts_with("data: ")) return true;
    std::string_view payload = line.substr(6);
    if (shell::trim_white_space(payload) == "[DONE]") return end();
    // With `false` as the last argument malformed JSON yields a discarded value instead of an
    // exception.
    SortedJson parsed = SortedJson::parse(payload, nullptr, false);
    // An error inside the stream can come after a good status, so each payload is checked for one
    // before its text is used.
    if (const SortedJson* message = error_message(parsed)) return end(message->get<std::string>());
    const SortedJson* content = choice_content(parsed, "delta");
    if (content && !content->get<std::string>().empty())
      peer_.host.emit("ai:delta", compact(Json{{"id", id_}, {"text", content->get<std::string>()}}));
    return true;
  }

  const ChatPeer& peer_;
  const std::string& id_;
  const std::string& key_;
  std::size_t line_limit_;
  // Stays 0 until a status arrives; replied() uses this to tell a failed connection from a reply
  // that broke off.
  long status_ = 0;
  std::string pending_;
  std::string error_body_;
  bool ended_ = false;
  std::optional<std::string> outcome_;
};

// Gives the error text for "ai:done", or nothing after a normal, cancelled or broken-off stream.
// Without a key it returns before anything is sent.
std::optional<std::string> stream(const ChatPeer& peer, std::string_view base, const settings::Settings& record,
                                  const ChatRequest& request, std::stop_token stop, std::size_t line_limit) {
  const std::string key = gateway_key(record);
  if (key.empty()) return no_key_text(record);
  SortedJson messages = SortedJson::array();
  for (const auto& message : request.messages)
    messages.push_back({{"content", message.content}, {"role", message.role}});
  SortedJson body = {{"messages", std::move(messages)}, {"model", request.model}, {"stream", true}};
  StreamReader reader(peer, request.id, key, line_limit);
  http::Options options = gateway_options();
  options.stop = std::move(stop);
  auto sent = http::send({.method = "POST",
                          .url = std::string(base) + "/chat/completions",
                          .headers = chat_headers(key),
                          .body = request_body(body)},
                         options, reader);
  // A reply that breaks off is a read failure and ends the stream quietly.
  if (!sent && !reader.replied()) return "OpenRouter: " + sent.error();
  auto outcome = reader.finish(!sent);
  // The outcome can quote text from the gateway, so the key is hidden in it before it goes out in
  // an event.
  if (outcome) return hide_key(std::move(*outcome), key);
  return outcome;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference may be held.
const RecordReader<std::vector<Message>>& messages_reader() {
  static const RecordReader<std::vector<Message>> read = read_messages;
  return read;
}

// Only marks the id; the reader notices at the next piece or line. An id marked before its reply
// begins counts too.
void cancel(ChatState& state, const std::string& id) {
  if (auto ids = state.cancelled.lock()) (*ids)->insert(id);
}

bool is_cancelled(ChatState& state, const std::string& id) {
  auto ids = state.cancelled.lock();
  return ids && (*ids)->contains(id);
}

// Forgetting the id comes last, so a cancel that arrives while the event goes out is cleared too
// and does not end a later chat with the same id.
void finish_chat(const ChatPeer& peer, const std::string& id, const std::optional<std::string>& error) {
  peer.host.emit("ai:done", compact(Json{{"id", id}, {"error", error ? Json(*error) : Json(nullptr)}}));
  if (auto ids = peer.state.cancelled.lock()) (*ids)->erase(id);
}

// A missing key, a failed connection and a cancelled chat all come back as stream()'s return
// value, so each ends in the same closing event.
void run_chat(const ChatPeer& peer, std::string_view base, const settings::Settings& record,
              const ChatRequest& request, std::stop_token stop, std::size_t line_limit) {
  finish_chat(peer, request.id, stream(peer, base, record, request, std::move(stop), line_limit));
}

}  // namespace lumra::ai
