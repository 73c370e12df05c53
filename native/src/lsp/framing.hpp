#pragma once
// The base framing of the language-server protocol on a server's streams:
// "Content-Length: N", a blank line, then N bytes of body.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace lumra::lsp {

// A declared body above this ends the stream (a broken or hostile server cannot
// make us allocate without bound); so does a header line above `line_limit`.
inline constexpr std::size_t body_limit = 64u << 20;
inline constexpr std::size_t line_limit = 64u << 10;

// A buffered reader of 8192 bytes over a stream it owns.
class StreamReader {
 public:
  static constexpr std::size_t capacity = 8192;
  explicit StreamReader(platform::Fd fd) : fd_(std::move(fd)) {}

  enum class Line { whole, overlong, end };
  // The next line with its "\n" (the stream's last one may lack it) into `line`.
  // `overlong`: `line` holds the first `limit` bytes and the rest is still unread.
  // `end`: end of stream or a read error, nothing read.
  Line read_line(std::string& line, std::size_t limit);
  // Discards the rest of the current line, its "\n" included; false at end of stream.
  bool skip_line();
  // Exactly `size` bytes, read straight into one buffer; nothing when the stream ends first.
  std::optional<std::string> read_exact(std::size_t size);

 private:
  bool fill();
  platform::Fd fd_;
  char buffer_[capacity];
  std::size_t start_ = 0, end_ = 0;
};

// The value of a Content-Length header: an optional "+" and at least one digit,
// fitting the machine word; nothing otherwise.
std::optional<std::size_t> parse_length(std::string_view value);

// The next message body; nothing when the stream is over or its framing broke.
std::optional<std::string> read_message(StreamReader& reader);

// Header and body in one buffer, so one write sends a whole message.
std::string frame(std::string_view body);

}  // namespace lumra::lsp
