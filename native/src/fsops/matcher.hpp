#pragma once
// The user's query and its two options as one compiled expression, matched one
// line at a time: "^" and "$" hold at each line's ends, and no match spans lines.
//
//   auto made = matcher(query, case_sensitive, regex);   // error text, or
//   if (!*made) return {};                               // no matcher: empty query
//   (*made)->each_matching_line(text, [&](const Line& line) { ...; return true; });
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // Another compiled copy, for another thread (one shared across threads is slower).
  Matcher copy() const;

  bool regex() const { return regex_; }
  const re2::RE2& expression() const { return *expression_; }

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
  Matcher(std::string pattern, bool case_sensitive, bool regex, bool whole_text);
  // Picks how a literal query finds its candidate lines.
  void use_literal(std::string_view query);

  // Finds the next line that may hold a match and lets the line alone decide: much
  // quicker than one search per line. Candidates come from a piece of a literal
  // query (its rarest byte first when case does not count) or from a search of the
  // whole text at once, which is sound for texts without a
  // carriage return when the expression cannot tell a text's own ends from a line's
  // (no \A, \z, \C or turning multi-line mode off).
  class LineSearch {
   public:
    LineSearch(const Matcher& matcher, std::string_view text);
    std::optional<Line> next();
    // A place at or after the current line's start that a match may begin at or hold.
    std::size_t candidate();

   private:
    std::size_t rare_byte(std::size_t from);
    std::size_t whole_literal();

    const Matcher& matcher_;
    std::string_view text_;
    std::size_t from_ = 0;     // a line's start
    std::size_t counted_ = 0;  // a line's start: lines are counted up to the matching ones only
    std::size_t number_ = 1;   // the number of the line at `counted_`
    std::size_t rare_at_[2] = {};  // next place of each rare byte at or after the last asked for
  };

  std::string pattern_;
  bool case_sensitive_;
  bool regex_;
  bool whole_text_;
  // A piece of the literal query that every match spells so (without case, perhaps
  // in other ASCII case); empty for expressions and pieceless queries.
  std::string literal_;
  std::string rare_;  // without case: a byte of `literal_` in both cases, one of which every match holds
  std::size_t rare_index_ = 0;  // where that byte stands in `literal_`
  bool ascii_evidence_ = false;  // candidates come from ASCII bytes only
  std::unique_ptr<re2::RE2> expression_;
};

// One matcher for each worker of a scan, each compiled by its worker on first use.
class MatcherCopies {
 public:
  MatcherCopies(Matcher first, unsigned workers) : first_(std::move(first)), copies_(workers) {}
  const Matcher& operator[](unsigned worker) {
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
