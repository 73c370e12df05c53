#pragma once
// The user's query and its two options as one compiled expression, matched one
// line at a time: "^" and "$" hold at each line's ends, and no match spans lines.
//
//   auto made = matcher(query, case_sensitive, regex);   // error text, or
//   if (!*made) return {};                               // no matcher: empty query
//   (*made)->each_matching_line(text, [&](const Line& line) { ...; return true; });
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fsops/needles.hpp"

namespace re2 {
class RE2;
}

namespace lumra::fsops {

// One line of a text: the content [begin, end) without its line end.
struct Line {
  std::size_t number;  // from 1
  std::size_t begin;
  std::size_t end;
};

class Matcher {
 public:
  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;
  ~Matcher();

  // Another compiled copy, for another thread: one shared across threads is slower,
  // but for expressions that take long to compile.
  Matcher copy() const;

  bool regex() const { return regex_; }
  // One matcher serves every worker of a scan: copies would take long to compile.
  bool shared_by_workers() const;
  // The expression that matches one line alone.
  const re2::RE2& expression() const { return *line_; }

  // Calls `found` for each line of `text` that holds a match, in order, while it
  // answers true. Lines end at each line feed, a carriage return directly before
  // it not being part of the line; the text after the last line feed is a line
  // when it is not empty.
  void each_matching_line(std::string_view text, const std::function<bool(const Line&)>& found) const;

  // The line's text alone holds a match.
  bool matches(std::string_view line) const;

  // False only when no line of `bytes` can match, nor of their decoded form:
  // decoding keeps every ASCII byte in place and puts only others in.
  bool may_match_raw(std::string_view bytes) const;

 private:
  friend std::expected<std::optional<Matcher>, std::string> matcher(std::string_view, bool, bool);
  Matcher(std::string pattern, std::string wider, bool case_sensitive, bool regex, std::int64_t memory);
  // Lets a search of a whole text at once find the candidate lines.
  void search_whole_texts();

  // Finds the next line that may hold a match and lets the line alone decide: much
  // quicker than one search per line. Candidates come from the needles when there
  // are any, else from a search of the whole text at once for the expression's wider
  // form, which is sound for texts without a carriage return when the expression
  // cannot tell a text's own ends from a line's (no \A, \z, \C or turning multi-line
  // mode off).
  class LineSearch {
   public:
    LineSearch(const Matcher& matcher, std::string_view text);
    std::optional<Line> next();

   private:
    // A place at or after the current line's start that a match may begin at or hold.
    std::size_t candidate();

    const Matcher& matcher_;
    std::string_view text_;
    Needles::Finder finder_;
    std::size_t from_ = 0;     // a line's start
    std::size_t counted_ = 0;  // a line's start: lines are counted up to the matching ones only
    std::size_t number_ = 1;   // the number of the line at `counted_`
  };

  std::string pattern_;
  std::string wider_;  // matches wherever the pattern does, compiled for whole texts
  bool case_sensitive_;
  bool regex_;
  std::int64_t memory_;  // the engine's budget for each compiled form
  // Pieces of text every match holds one of; none for queries without such pieces.
  Needles needles_;
  std::unique_ptr<re2::RE2> line_;
  bool whole_text_ = false;
  std::unique_ptr<re2::RE2> multi_line_;  // the wider form of a regular expression, for whole texts
  bool starts_beyond_ascii_ = false;      // no match in a text of ASCII alone
};

// One matcher for each worker of a scan, each compiled by its worker on first use;
// a large expression (Unicode classes compile to many instructions: \w{30,} to some
// 40,000, which take 20 ms) is one matcher that all workers share instead.
class MatcherCopies {
 public:
  MatcherCopies(Matcher first, unsigned workers);
  const Matcher& operator[](unsigned worker) {
    if (copies_.empty()) return first_;
    auto& copy = copies_[worker];
    if (!copy) copy = first_.copy();
    return *copy;
  }

 private:
  Matcher first_;
  std::vector<std::optional<Matcher>> copies_;
};

// No matcher for the empty query; else the compiled expression, or the text that
// says why the query cannot be one.
std::expected<std::optional<Matcher>, std::string> matcher(std::string_view query, bool case_sensitive,
                                                           bool regex);

}  // namespace lumra::fsops
