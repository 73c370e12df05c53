#include "fsops/matcher.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "fsops/prefilter.hpp"
#include "fsops/text_files.hpp"

namespace lumra::fsops {
namespace {

// Unicode's word characters, white space and everything but white space (a class
// cannot negate a union inside another class, so this one is spelled out).
constexpr std::string_view word_members = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}";
constexpr std::string_view space_members = "\\t-\\r \\x{85}\\p{Z}";
constexpr std::string_view non_space_members =
    "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}\\x{1681}-\\x{1FFF}"
    "\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}\\x{2060}-\\x{2FFF}\\x{3001}-\\x{10FFFF}";

struct Rewritten {
  std::string pattern;
  // The same with each Unicode class widened to its ASCII part and every other
  // character (or, within a negated class, narrowed to its ASCII part): it matches
  // wherever the pattern does, and compiles to a small program.
  std::string wider;
  bool sees_text_ends = false;
  bool sees_word_edges = false;  // \b or \B
  // For each byte of `pattern`, the part [first, second) of the query it was written for.
  std::vector<std::pair<std::size_t, std::size_t>> written_for;
};

struct ClassForms {
  std::string exact;
  std::string wider;
};

// The Unicode form of a Perl class escape and its wider one, or nothing to keep it
// as written.
ClassForms unicode_class(char letter, bool in_class, bool in_negated_class) {
  constexpr std::string_view beyond_ascii = "\\x{80}-\\x{10FFFF}";
  std::string members, ascii;
  switch (letter) {
    case 'd': members = "\\p{Nd}", ascii = "0-9"; break;
    case 'D':
      if (!in_class) return {"\\P{Nd}", "[^0-9]"};
      return {"\\P{Nd}", in_negated_class ? "\\x{0}-/:-\\x{7F}" : "\\x{0}-/:-\\x{10FFFF}"};
    case 'w': members = word_members, ascii = "0-9A-Za-z_"; break;
    case 's': members = space_members, ascii = "\\t-\\r "; break;
    case 'W':
      if (in_class) return {};  // stays ASCII: RE2 has no way to say it there
      return {"[^" + std::string(word_members) + "]", "[^0-9A-Za-z_]"};
    case 'S':
      if (!in_class) return {"[^" + std::string(space_members) + "]", "[^\\t-\\r ]"};
      return {std::string(non_space_members),
              in_negated_class ? "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{7F}" : "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{10FFFF}"};
    default: return {};
  }
  if (in_class) return {members, in_negated_class ? ascii : ascii + std::string(beyond_ascii)};
  return {"[" + members + "]", "[" + ascii + std::string(beyond_ascii) + "]"};
}

// A small tokenizer: escapes (an escaped backslash stays as it is), \Q...\E
// quotes, classes with their [:name:] parts, and group openings.
Rewritten rewrite_pattern(std::string_view p) {
  Rewritten out;
  out.pattern.reserve(p.size() + 16);
  bool in_class = false;
  bool negated = false;
  std::size_t i = 0;
  auto copy_through = [&](std::size_t to) {
    out.pattern.append(p.substr(i, to - i));
    out.wider.append(p.substr(i, to - i));
    for (; i < to; ++i) out.written_for.emplace_back(i, i + 1);
  };
  auto put_for = [&](const ClassForms& forms, std::size_t length) {
    out.pattern += forms.exact;
    out.wider += forms.wider;
    out.written_for.insert(out.written_for.end(), forms.exact.size(), {i, i + length});
    i += length;
  };
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char letter = p[i + 1];
      if (letter == 'Q') {
        std::size_t stop = p.find("\\E", i + 2);
        copy_through(stop == std::string_view::npos ? p.size() : stop + 2);
        continue;
      }
      if (!in_class && (letter == 'A' || letter == 'z' || letter == 'C')) out.sees_text_ends = true;
      if (!in_class && (letter == 'b' || letter == 'B')) out.sees_word_edges = true;
      ClassForms unicode = unicode_class(letter, in_class, negated);
      if (unicode.exact.empty()) copy_through(i + 2);
      else put_for(unicode, 2);
      continue;
    }
    if (in_class) {
      if (p.substr(i).starts_with("[:")) {
        std::size_t stop = p.find(":]", i + 2);
        if (stop != std::string_view::npos) {
          copy_through(stop + 2);
          continue;
        }
      }
      if (c == ']') in_class = false;
      copy_through(i + 1);
      continue;
    }
    if (c == '[') {
      in_class = true;
      std::size_t to = i + 1;
      negated = to < p.size() && p[to] == '^';
      if (negated) ++to;
      if (to < p.size() && p[to] == ']') ++to;  // a leading "]" is a member
      copy_through(to);
      continue;
    }
    if (p.substr(i).starts_with("(?<") && i + 3 < p.size() &&
        (std::isalpha(static_cast<unsigned char>(p[i + 3])) || p[i + 3] == '_')) {
      put_for({"(?P<", "(?P<"}, 3);
      continue;
    }
    if (p.substr(i).starts_with("(?")) {
      // Flags that turn something off, perhaps multi-line mode: (?-m), (?i-m:...).
      std::size_t end = p.find_first_of(":)", i + 2);
      if (end != std::string_view::npos && p.substr(i + 2, end - i - 2).find('-') != std::string_view::npos)
        out.sees_text_ends = true;
    }
    copy_through(i + 1);
  }
  return out;
}

// The engine's budget for an expression's program and automaton: its default of
// 8 MiB for the copies each worker compiles of a small program, and more for one
// large program that all workers share (a counted repeat of a Unicode class, \w{30,},
// outgrows 8 MiB: its automaton would give up and a slower matcher take over).
constexpr std::int64_t copy_memory = std::int64_t{8} << 20;
constexpr std::int64_t shared_memory = std::int64_t{64} << 20;
// Instructions of an expression's program above which a copy costs its worker more
// than sharing one matcher does.
constexpr int copied_up_to = 1000;

re2::RE2::Options options(bool case_sensitive, bool regex, std::int64_t memory) {
  re2::RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(memory);
  o.set_case_sensitive(case_sensitive);
  o.set_literal(!regex);
  // No match may take in a line feed: the whole-text search relies on it.
  o.set_never_nl(true);
  return o;
}

// Where the engine's description quotes a piece of the rewritten pattern, the query
// as the user typed it. The engine reports the first fault it meets and the same
// piece faults wherever it stands, so its first place is the one meant.
std::string description_as_typed(const re2::RE2& expression, const Rewritten& pattern, std::string_view query) {
  const std::string& piece = expression.error_arg();
  const std::string& description = expression.error();
  std::size_t at = pattern.pattern.find(piece);
  if (piece.empty() || at == std::string::npos || !description.ends_with(": " + piece)) return description;
  std::size_t from = pattern.written_for[at].first;
  std::size_t to = pattern.written_for[at + piece.size() - 1].second;
  return description.substr(0, description.size() - piece.size()) + std::string(query.substr(from, to - from));
}

std::string compile_error(const std::string& description) {
  std::string_view last = description;
  if (auto feed = last.find_last_of('\n'); feed != std::string_view::npos) last.remove_prefix(feed + 1);
  while (last.starts_with("error: ")) last.remove_prefix(7);
  return "That isn't a regular expression Lumra IDE can read: " + std::string(last);
}

// Every match of the expression starts with a byte beyond ASCII, so a text of ASCII
// alone holds none. The engine finds the lowest byte a match can start with where
// a text starts; elsewhere in a text a match may start where it could not there
// only by a word edge (\b, \B), which sees the character before it.
bool starts_beyond_ascii(const re2::RE2& expression) {
  std::string lowest, highest;
  return expression.PossibleMatchRange(&lowest, &highest, 1) && !lowest.empty() &&
         static_cast<unsigned char>(lowest[0]) >= 0x80;
}

// A literal query's match spells it exactly, or without case spells the part of it
// that folded_part takes one of its ways.
Needles literal_needles(std::string_view query, bool case_sensitive) {
  if (case_sensitive) return Needles::exact(std::string(query));
  return Needles::folded({Needles::folded_part(query)});
}

}  // namespace

Matcher::Matcher(std::string pattern, std::string wider, bool case_sensitive, bool regex, std::int64_t memory)
    : pattern_(std::move(pattern)),
      wider_(std::move(wider)),
      case_sensitive_(case_sensitive),
      regex_(regex),
      memory_(memory),
      line_(std::make_unique<re2::RE2>(pattern_, options(case_sensitive, regex, memory))) {}

bool Matcher::shared_by_workers() const { return line_->ProgramSize() > copied_up_to; }

// A literal is searched for in a whole text as it is; an expression in its wider
// form, whose matches include the expression's, so each line they fall in is a
// candidate. Multi-line mode makes "^" and "$" hold at every line end of a whole
// text, as they do at the ends of one line alone.
void Matcher::search_whole_texts() {
  if (!regex_) {
    whole_text_ = true;
    return;
  }
  auto multi_line = std::make_unique<re2::RE2>("(?m)" + wider_, options(case_sensitive_, true, memory_));
  if (!multi_line->ok()) return;
  multi_line_ = std::move(multi_line);
  whole_text_ = true;
}

Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;
Matcher::~Matcher() = default;

Matcher Matcher::copy() const {
  Matcher copied(pattern_, wider_, case_sensitive_, regex_, memory_);
  copied.needles_ = needles_;
  copied.starts_beyond_ascii_ = starts_beyond_ascii_;
  if (whole_text_) copied.search_whole_texts();
  return copied;
}

bool Matcher::matches(std::string_view line) const {
  return line_->Match(line, 0, line.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

bool Matcher::may_match_raw(std::string_view bytes) const {
  if (starts_beyond_ascii_ && text_files::is_ascii(bytes)) return false;
  return needles_.empty() || !needles_.found_in_raw_bytes() || Needles::Finder(needles_, bytes).next(0) != std::string_view::npos;
}

void Matcher::each_matching_line(std::string_view text, const std::function<bool(const Line&)>& found) const {
  if (!needles_.empty() || (whole_text_ && text.find('\r') == std::string_view::npos)) {
    LineSearch lines(*this, text);
    while (auto line = lines.next())
      if (!found(*line)) return;
    return;
  }
  std::size_t number = 0;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t feed = text.find('\n', begin);
    std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::size_t next = feed == std::string_view::npos ? text.size() : feed + 1;
    if (feed != std::string_view::npos && end > begin && text[end - 1] == '\r') --end;
    ++number;
    if (matches(text.substr(begin, end - begin)) && !found(Line{number, begin, end})) return;
    begin = next;
  }
}

Matcher::LineSearch::LineSearch(const Matcher& matcher, std::string_view text)
    : matcher_(matcher), text_(text), finder_(matcher.needles_, text) {}

std::size_t Matcher::LineSearch::candidate() {
  if (!matcher_.needles_.empty()) return finder_.next(from_);
  const re2::RE2& whole = matcher_.multi_line_ ? *matcher_.multi_line_ : *matcher_.line_;
  re2::StringPiece found;
  if (!whole.Match(text_, from_, text_.size(), re2::RE2::UNANCHORED, &found, 1))
    return std::string_view::npos;
  return static_cast<std::size_t>(found.data() - text_.data());
}

std::optional<Line> Matcher::LineSearch::next() {
  const char* text = text_.data();
  while (from_ < text_.size()) {
    const std::size_t at = candidate();
    if (at == std::string_view::npos) break;
    const void* feed_before = ::memrchr(text + from_, '\n', at - from_);
    const std::size_t begin = feed_before ? static_cast<const char*>(feed_before) - text + 1 : from_;
    if (begin == text_.size()) break;  // past the last line end: no line
    const std::size_t feed = text_.find('\n', at);
    std::size_t end = feed == std::string_view::npos ? text_.size() : feed;
    if (feed != std::string_view::npos && end > begin && text[end - 1] == '\r') --end;
    from_ = feed == std::string_view::npos ? text_.size() : feed + 1;
    // The line alone decides, as the line model says.
    if (matcher_.matches(text_.substr(begin, end - begin))) {
      number_ += static_cast<std::size_t>(std::count(text + counted_, text + begin, '\n'));
      counted_ = begin;
      return Line{number_, begin, end};
    }
  }
  from_ = text_.size();
  return std::nullopt;
}

MatcherCopies::MatcherCopies(Matcher first, unsigned workers) : first_(std::move(first)) {
  if (!first_.shared_by_workers()) copies_.resize(workers);
}

std::expected<std::optional<Matcher>, std::string> matcher(std::string_view query, bool case_sensitive,
                                                           bool regex) {
  if (query.empty()) return std::nullopt;
  Rewritten pattern = regex ? rewrite_pattern(query) : Rewritten{std::string(query), std::string(query)};
  Matcher made(pattern.pattern, pattern.wider, case_sensitive, regex, shared_memory);
  if (made.expression().ok() && !made.shared_by_workers())
    made = Matcher(pattern.pattern, pattern.wider, case_sensitive, regex, copy_memory);
  if (!made.expression().ok()) {
    const re2::RE2& failed = made.expression();
    return std::unexpected(compile_error(regex ? description_as_typed(failed, pattern, query) : failed.error()));
  }
  if (made.matches(""))
    return std::unexpected(std::string("That regular expression matches empty text; make it match at least one character."));
  // The wider form's pieces are in every match of the expression, and they take no
  // time to compile.
  made.needles_ = regex ? expression_needles(pattern.wider, made.expression().options())
                        : literal_needles(query, case_sensitive);
  if (made.needles_.empty() && !pattern.sees_text_ends) made.search_whole_texts();
  made.starts_beyond_ascii_ = !pattern.sees_word_edges && starts_beyond_ascii(made.expression());
  return std::optional<Matcher>(std::move(made));
}

}  // namespace lumra::fsops
