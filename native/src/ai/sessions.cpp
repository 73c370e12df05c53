// Claude Code's background sessions, read from `claude agents --json --all` as
// strictly as a typed JSON reader would: every error names what it found and
// the line and column where it stopped.
#include <cstddef>
#include <iterator>
#include <limits>
#include <set>

#include "ai/ai.hpp"
#include "ai/gateway.hpp"
#include "core/args.hpp"
#include "fsops/paths.hpp"
#include "shell/shell.hpp"

namespace lumra::ai {
namespace {

// Hands the text to the JSON reader a byte at a time and counts how far it got.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at;
  // Shared by pointer because the parser works on copies of the iterator: a count kept inside one
  // copy would not be seen by the SessionReader.
  std::size_t* consumed;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    ++*consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

// Builds the sessions from the reader's events: a list of objects whose known
// members have the right kinds; unknown members are skipped whole.
class SessionReader {
 public:
  using number_integer_t = SortedJson::number_integer_t;
  using number_unsigned_t = SortedJson::number_unsigned_t;
  using number_float_t = SortedJson::number_float_t;
  using string_t = SortedJson::string_t;
  using binary_t = SortedJson::binary_t;

  // Keeps a view and a reference, so the text and the counter must outlive the reader. The counter
  // moves while the parser runs, and fail() takes the error's place from it.
  SessionReader(std::string_view text, const std::size_t& consumed) : text_(text), consumed_(consumed) {}

  // The parser calls these handlers as it reads, and a false return stops it at once. Scalars are
  // wrapped in Json so that one path, value(), can check them and name the kind it found.
  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(number_integer_t v) { return number(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return number(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return number(Json(v)); }
  bool string(string_t& v) { return value(Json(v)); }
  // JSON text has no binary values; the parser's event interface requires the handler all the
  // same.
  bool binary(binary_t&) { return value(Json::binary(std::vector<std::uint8_t>{})); }

  // In `[{"id":"a","extra":{"x":[1]}}]` the list sets depth_ to 1 and the outer object adds a
  // session at depth 2. The object under "extra" raises skipping_ to 1 and the list inside it to
  // 2; their ends bring it back to 0, and the outer end returns depth_ to 1. An object where a
  // text or number belongs is refused.
  bool start_object(std::size_t) {
    if (skipping_ || (depth_ == 2 && !known())) return skip_into();
    if (depth_ != 1) return refuse(Json::object());
    sessions_.emplace_back();
    keys_.clear();
    depth_ = 2;
    return true;
  }
  bool end_object() {
    // Ends inside a skipped value only undo their own start and leave depth_ alone.
    if (skipping_) return skip_out();
    depth_ = 1;
    return true;
  }
  bool start_array(std::size_t) {
    if (skipping_ || (depth_ == 2 && !known())) return skip_into();
    if (depth_ != 0) return refuse(Json::array());
    depth_ = 1;
    return true;
  }
  bool end_array() {
    if (skipping_) return skip_out();
    depth_ = 0;
    return true;
  }
  bool key(string_t& name) {
    // Names inside a skipped value belong to another object, so they must neither touch key_ nor
    // count as duplicates of the session's own.
    if (skipping_) return true;
    if (!keys_.insert(name).second) return fail("duplicate field `" + name + "`");
    key_ = name;
    return true;
  }
  // Syntax errors come from the parser with their position already in the text, so fail() is not
  // used to add one.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
    error_ = json_error_text(error);
    return false;
  }

  const std::string& error() const { return error_; }
  std::vector<ClaudeSession>& sessions() { return sessions_; }

 private:
  // The order must match the `fields` array in value(), which uses a name's index here to pick the
  // member.
  static constexpr const char* text_keys[] = {"id", "name", "cwd", "state"};

  // Judges the latest key, so it has meaning only at depth 2, where callers ask it.
  bool known() const {
    return key_ == "startedAt" || std::ranges::find(text_keys, key_) != std::end(text_keys);
  }

  // What the current place expects, in the reader's words.
  std::string_view expected() const {
    if (depth_ == 0) return "a sequence";
    if (depth_ == 1) return "struct ClaudeSession";
    return key_ == "startedAt" ? "u64" : "a string";
  }

  bool value(const Json& found) {
    if (skipping_ || (depth_ == 2 && !known())) return true;
    if (depth_ != 2) return refuse(found);
    ClaudeSession& session = sessions_.back();
    if (key_ == "startedAt") {
      auto number = read_unsigned(found, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!number) return fail(number.error());
      session.started_at = *number;
      return true;
    }
    auto text = read_text(found);
    if (!text) return fail(text.error());
    std::string* fields[] = {&session.id, &session.name, &session.cwd, &session.state};
    *fields[std::ranges::find(text_keys, key_) - std::begin(text_keys)] = std::move(*text);
    return true;
  }

  // The reader knows a number has ended only at the character after it.
  bool number(const Json& found) {
    // In `[7, 8]` the 7 is reported once the comma has been read, with consumed_ at 3. Taking one
    // off leaves "[7", so the error names column 2, the number's last digit.
    lookahead_ = consumed_ < text_.size() ? 1 : 0;
    bool read = value(found);
    lookahead_ = 0;
    return read;
  }

  // Counts nested containers instead of setting a flag, so the skipping ends with the container
  // that began it.
  bool skip_into() {
    ++skipping_;
    return true;
  }
  bool skip_out() {
    --skipping_;
    return true;
  }

  bool refuse(const Json& found) { return fail(mismatch(found, expected())); }

  bool fail(const std::string& what) {
    std::string_view read = text_.substr(0, consumed_ - lookahead_);
    std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(read, '\n'));
    std::size_t line_start = read.rfind('\n');
    std::size_t column = line_start == std::string_view::npos ? read.size() : read.size() - line_start - 1;
    error_ = what + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }

  std::string_view text_;
  const std::size_t& consumed_;
  // Nonzero only while number() runs, so errors from other events use the full count.
  std::size_t lookahead_ = 0;
  int depth_ = 0;  // 0 outside the list, 1 in the list, 2 in a session
  int skipping_ = 0;
  // The member whose value comes next, set by key() and read by known(), expected() and value().
  std::string key_;
  // Names seen in the current session; start_object clears it, as the next session repeats them.
  std::set<std::string> keys_;
  std::vector<ClaudeSession> sessions_;
  std::string error_;
};

}  // namespace

std::expected<std::vector<ClaudeSession>, std::string> parse_sessions(std::string_view output) {
  // Declared before the reader and the iterators, which all refer to it.
  std::size_t consumed = 0;
  SessionReader reader(output, consumed);
  CountingIterator first{output.data(), &consumed}, last{output.data() + output.size(), &consumed};
  // A handler's refusal and a syntax error both make sax_parse return false, with the text already
  // in the reader. Anything but white space after the list is a syntax error too.
  if (!SortedJson::sax_parse(first, last, &reader)) return std::unexpected("claude agents --json: " + reader.error());
  for (auto& session : reader.sessions()) session.cwd = fsops::page_path(session.cwd);
  // Moves the list out of the reader, which is not used again.
  return std::move(reader.sessions());
}

Json to_json(const std::vector<ClaudeSession>& sessions) {
  Json out = Json::array();
  for (const auto& s : sessions)
    out.push_back(Json{{"id", s.id}, {"name", s.name}, {"cwd", s.cwd}, {"state", s.state},
                       {"started_at", s.started_at}});
  return out;
}

// A run that fails passes its error on unchanged; the "claude agents --json: " prefix marks output
// that ran well but could not be read.
std::expected<std::vector<ClaudeSession>, std::string> claude_sessions(const RunLimits& limits) {
  auto listed = run_with_input(shell::command("claude").args({"agents", "--json", "--all"}), std::nullopt, limits);
  if (!listed) return std::unexpected(listed.error());
  return parse_sessions(*listed);
}

}  // namespace lumra::ai
