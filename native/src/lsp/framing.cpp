/*
 * Reads and writes messages of the language-server protocol. read_message takes header lines from
 * a StreamReader until a blank one, then has read_exact fetch the declared number of bytes; frame
 * builds the same form for sending. Lines and body draw on one buffer, so bytes read past the
 * header are used first for the body.
 */
#include "lsp/framing.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::lsp {

// Overwrites the buffer, so it may be called only when start_ equals end_. End of stream and a
// read error both give false.
bool StreamReader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer_, capacity);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

StreamReader::Line StreamReader::read_line(std::string& line, std::size_t limit) {
  line.clear();
  for (;;) {
    if (start_ == end_ && !fill()) return line.empty() ? Line::end : Line::whole;
    const char* from = buffer_ + start_;
    std::size_t available = end_ - start_;
    const char* newline = static_cast<const char*>(std::memchr(from, '\n', available));
    std::size_t take = newline ? static_cast<std::size_t>(newline - from) + 1 : available;
    // With a limit of 10 and 8 bytes held, 5 more are cut to 2 and the other 3 stay buffered. A
    // line of exactly `limit` bytes is still whole.
    if (line.size() + take > limit) {
      take = limit - line.size();
      line.append(from, take);
      start_ += take;
      return Line::overlong;
    }
    line.append(from, take);
    start_ += take;
    if (newline) return Line::whole;
  }
}

bool StreamReader::skip_line() {
  for (;;) {
    if (start_ == end_ && !fill()) return false;
    const char* from = buffer_ + start_;
    const char* newline = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
    if (newline) {
      start_ += static_cast<std::size_t>(newline - from) + 1;
      return true;
    }
    start_ = end_;
  }
}

std::optional<std::string> StreamReader::read_exact(std::size_t size) {
  // Allocates everything up front, so the caller must bound `size` first.
  std::string body(size, '\0');
  std::size_t have = std::min(size, end_ - start_);
  std::memcpy(body.data(), buffer_ + start_, have);
  start_ += have;
  while (have < size) {
    ssize_t n = ::read(fd_.get(), body.data() + have, size - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  return body;
}

std::optional<std::size_t> parse_length(std::string_view value) {
  // from_chars takes no plus sign. Only one is removed, so "++5" fails the digit check.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::size_t length = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  // Digits too many for the type end here as an out-of-range error.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

namespace {

bool is_content_length(std::string_view name) {
  constexpr std::string_view wanted = "content-length";
  // Only `name` is lowered, so `wanted` must stay in lower case.
  return std::equal(name.begin(), name.end(), wanted.begin(), wanted.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

std::optional<std::string> read_message(StreamReader& reader) {
  std::optional<std::size_t> length;
  std::string line;
  for (;;) {
    if (reader.read_line(line, line_limit) != StreamReader::Line::whole) return std::nullopt;
    if (!platform::valid_utf8(line)) return std::nullopt;
    std::string header = shell::trim_white_space(line);
    // The blank line "\r\n" trims to nothing and ends the header.
    if (header.empty()) break;
    auto colon = header.find(':');
    if (colon == std::string::npos) continue;
    if (!is_content_length(shell::trim_white_space(std::string_view(header).substr(0, colon)))) continue;
    // The last such header counts, even a malformed one, which clears an earlier length.
    length = parse_length(shell::trim_white_space(std::string_view(header).substr(colon + 1)));
  }
  // Must come before read_exact, which allocates the declared size.
  if (!length || *length > body_limit) return std::nullopt;
  auto body = reader.read_exact(*length);
  if (!body || !platform::valid_utf8(*body)) return std::nullopt;
  return body;
}

std::string frame(std::string_view body) {
  // Counts bytes, not characters: "{}" is sent after "Content-Length: 2" and a blank line.
  std::string framed = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  framed.append(body);
  return framed;
}

}  // namespace lumra::lsp
