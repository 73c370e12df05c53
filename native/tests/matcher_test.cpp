// The matcher: its errors, its meanings on RE2, and the line model.
#include "fsops/matcher.hpp"

#include "fsops/text_files.hpp"

#include <random>

#include <re2/re2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumra::test {
namespace {

using fsops::Line;
using fsops::matcher;
using fsops::Matcher;
using Lines = std::vector<std::pair<std::size_t, std::string>>;

Matcher made(std::string_view query, bool case_sensitive, bool regex) {
  auto result = matcher(query, case_sensitive, regex);
  if (!result) throw std::runtime_error(result.error());
  if (!*result) throw std::runtime_error("no matcher");
  return std::move(**result);
}

Lines matching_lines(const Matcher& m, std::string_view text) {
  Lines found;
  m.each_matching_line(text, [&](const Line& line) {
    found.emplace_back(line.number, std::string(text.substr(line.begin, line.end - line.begin)));
    return true;
  });
  return found;
}

std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST(Matcher, ErrorsAndNoMatcher) {
  const std::string unreadable = "That isn't a regular expression Lumra IDE can read: ";
  const std::string empty = "That regular expression matches empty text; make it match at least one character.";
  struct Case {
    std::string query;
    bool regex;
    std::string error;  // "" when it compiles
  };
  const Case cases[] = {
      {"(", true, unreadable + "missing ): ("},
      {"x**", true, unreadable + "bad repetition operator: **"},
      // Quoted as typed, not as rewritten for the engine.
      {"(\\w", true, unreadable + "missing ): (\\w"},
      {"(?<n>x", true, unreadable + "missing ): (?<n>x"},
      {"a\\s[\\d-", true, unreadable + "missing ]: [\\d-"},
      {"\\W[\\S", true, unreadable + "missing ]: [\\S"},
      {"\\s**", true, unreadable + "bad repetition operator: **"},
      {"a*", true, empty},
      {"^$", true, empty},
      {"\\B", true, empty},
      {"a+", true, ""},
      {"\\b", true, ""},  // zero width, but only inside text that is not empty
      {"a*", false, ""},
      {"(", false, ""},
  };
  for (const auto& c : cases) {
    auto result = matcher(c.query, false, c.regex);
    EXPECT_EQ(result ? "" : result.error(), c.error) << c.query;
    if (result) {
      EXPECT_TRUE(result->has_value()) << c.query;
    }
  }
  auto none = matcher("", true, true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(Matcher, MeaningsOnOneLine) {
  struct Case {
    std::string query;
    bool case_sensitive;
    bool regex;
    std::string line;
    bool matches;
  };
  const Case cases[] = {
      {"hello", false, false, "say HELLO", true},
      {"hello", true, false, "say HELLO", false},
      {"\xC3\x89T\xC3\x89", false, false, "un \xC3\xA9t\xC3\xA9 chaud", true},  // Unicode case folding
      {"a*", false, false, "a*b", true},
      {"a*", false, false, "aaa", false},
      {"a.c", false, false, "abc", false},
      {"^\\w+$", true, true, "na\xC3\xAFve", true},
      {"^\\W$", true, true, "\xC3\xA9", false},
      {"a\\Wb", true, true, "a-b", true},
      {"^\\d+$", true, true, "\xD9\xA3\xD9\xA4", true},  // Arabic-Indic digits
      {"^\\D$", true, true, "\xD9\xA3", false},
      {"a\\sb", true, true, "a\xC2\xA0" "b", true},      // U+00A0
      {"a[\\s]b", true, true, "a\xE2\x80\x83" "b", true},  // U+2003 inside a class
      {"^\\S+$", true, true, "a\xC2\xA0" "b", false},
      {"^[\\S]+$", true, true, "na\xC3\xAFve", true},
      {"^[\\S]+$", true, true, "ab\xE3\x80\x80", false},  // U+3000
      {"^[[:digit:]\\w]+$", true, true, "\xC3\xA9" "1", true},
      {"^[]\\w]+$", true, true, "]\xC3\xA9", true},
      {"\\\\d", true, true, "a\\d", true},  // an escaped backslash, then a plain d
      {"\\\\d", true, true, "5", false},
      {"\\Q\\d\\E", true, true, "\\d", true},
      {"\\Q\\d\\E", true, true, "5", false},
      {"(?<first>x)y", true, true, "xy", true},
      // \b stays ASCII: RE2 knows no other.
      {"\\bcaf\xC3\xA9\\b", true, true, "caf\xC3\xA9 au lait", false},
      {"\\bna\\b", true, true, "na\xC3\xAFve", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(made(c.query, c.case_sensitive, c.regex).matches(c.line), c.matches) << c.query << " on " << c.line;
}

TEST(Matcher, LinesOfAText) {
  struct Case {
    std::string query;
    bool regex;
    std::string text;
    Lines lines;
  };
  const Case cases[] = {
      {"a|by", true, "a\nby\n", {{1, "a"}, {2, "by"}}},
      {"[^x]+", true, "x\nab", {{2, "ab"}}},
      {"^b", true, "ab\nb", {{2, "b"}}},
      {"b$", true, "b\nba\nab", {{1, "b"}, {3, "ab"}}},
      {"(?-m)^b", true, "ab\nb", {{2, "b"}}},
      {"\\Ab", true, "ab\nb", {{2, "b"}}},
      {"b\\z", true, "b\nab\nba", {{1, "b"}, {2, "ab"}}},
      {"\\bx", true, "x\n\nyx x\n", {{1, "x"}, {3, "yx x"}}},
      {"o", false, "one\n\n\ntwo\nthree", {{1, "one"}, {4, "two"}}},
      {"last", false, "x\nlast", {{2, "last"}}},
      {"zap", false, "zoo\nzap\nzap zap", {{2, "zap"}, {3, "zap zap"}}},
      {"a\nb", false, "a\nb", {}},
      {"a\\nb", true, "a\nb", {}},
      {"\\s", true, "a\nb\n", {}},
      {"x", false, "", {}},
      {"x", false, "\n\n", {}},
  };
  for (const auto& c : cases) {
    const Matcher m = made(c.query, true, c.regex);
    EXPECT_EQ(matching_lines(m, c.text), c.lines) << c.query << " on " << c.text;
    // With carriage returns the lines are matched one by one: the same lines.
    EXPECT_EQ(matching_lines(m, with_crlf(c.text)), c.lines) << c.query << " on CRLF " << c.text;
  }
}

TEST(Matcher, LiteralsWithoutCaseFindEveryFoldedSpelling) {
  struct Case {
    std::string query;
    std::string line;
  };
  const Case cases[] = {
      {"ok", "O\xE2\x84\xAA"},                    // K as the Kelvin sign
      {"sk", "\xC5\xBF\xE2\x84\xAA"},             // long s, Kelvin sign
      {"gr\xC3\xBC\xC3\x9F" "e", "GR\xC3\x9C\xE1\xBA\x9E" "E"},  // grüße, GRÜẞE
      {"Z", "z"},
      {"stra\xC3\x9F" "e", "\xC5\xBFTRA\xE1\xBA\x9E" "E"},  // straße, ſTRAẞE
      {"kelvin", "\xE2\x84\xAA" "ELVIN"},
      {"sessions", "\xC5\xBF" "E\xC5\xBFsion\xC5\xBF"},
      {"caf\xC3\xA9", "CAF\xC3\x89"},
      {"\xCE\xA3\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82", "\xCF\x83\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3"},  // Σίσυφος, σΊΣΥΦΟΣ
  };
  for (const auto& c : cases) {
    const Matcher m = made(c.query, false, false);
    const std::string text = "nothing here\n" + c.line + "\n";
    EXPECT_EQ(matching_lines(m, text), (Lines{{2, c.line}})) << c.query;
    EXPECT_EQ(matching_lines(m, with_crlf(text)), (Lines{{2, c.line}})) << c.query;
  }
}

// The lines a plain walk finds: each line's content alone, one by one.
Lines lines_one_by_one(const Matcher& m, std::string_view text) {
  Lines found;
  std::size_t number = 0;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t feed = std::min(text.find('\n', begin), text.size());
    std::size_t end = feed < text.size() && feed > begin && text[feed - 1] == '\r' ? feed - 1 : feed;
    std::string line(text.substr(begin, end - begin));
    ++number;
    if (m.matches(line)) found.emplace_back(number, line);
    begin = feed + 1;
  }
  return found;
}

// Candidates from the whole text (a literal, a rare byte, one search of it all)
// must give exactly the lines that matching each line alone gives.
TEST(Matcher, WholeTextSearchAgreesWithLineByLine) {
  struct Query {
    std::string text;
    bool case_sensitive;
    bool regex;
  };
  const Query queries[] = {
      // literal, with and without case; pieces around k and s, which fold beyond ASCII
      {"ab", true, false}, {"ab", false, false}, {"AB", false, false}, {"xq", false, false}, {"a b", false, false},
      {"ok", false, false}, {"task_a", false, false}, {"sk", false, false},
      {"\xC3\xA9", false, false}, {"\xC3\x89", true, false}, {"\xEF\xBF\xBD", true, false},
      {"\xEF\xBF\xBD" "ab", false, false}, {"\r", true, false}, {"a\r", true, false}, {"b\n", true, false},
      // expressions: anchors, classes that hold a line feed, text ends, empty-width
      {"^ab", true, true}, {"ab$", true, true}, {"^$x|b", true, true}, {"\\s", true, true},
      {"a\\s+b", true, true}, {"a[^x]c", true, true}, {"a[\\s]c", true, true}, {"a\\Wc", true, true},
      {"\\bab", true, true}, {"b\\b", true, true}, {"(?i)AB", true, true}, {"a|^b", true, true},
      {"\\Aa", true, true}, {"b\\z", true, true}, {"(?-m)^a", true, true}, {"(?-m:b$)", true, true},
      {"\\w+", true, true}, {"[^a]", true, true}, {"\xC3\xA9|x", false, true},
      // longer literals in expressions, k and s folded beyond ASCII
      {"abc|xyz", true, true}, {"(?i)ABC\\w", true, true}, {"ab[cd]ef", false, true}, {"task", false, true},
      {"t(?i:as)k_a", true, true}, {"_b$", false, true},
      // matches that start beyond ASCII where a text starts, and may not elsewhere
      {"\\p{Greek}", true, true}, {"\\Ba|\xCE\xBA", true, true}, {"\xE2\x84\xAA", false, true},
  };
  const std::string texts[] = {
      "ab\nAB\n",     "xab\r\nab\r\n", "a\rb\nab",  "a\nb",         "",
      "\n\n",         "ab",             "b",           "  ab  \nb ab\na", "\xC3\xA9\n\xC3\x89\n",
      "q\nxQ xq\n",   "a b\na  b\n",   "a\nc\nab\n", "a\r\n\r\nb\r", "ok\nOK\nO\xE2\x84\xAA",
      "TA\xC5\xBF\xE2\x84\xAA_A\n", "task_b\n",  "xyz\nABC\xC3\xA9\nabDEF\n", "\xFF" "abc\xFE\n",
      "a\xC2\xA0" "c\na-c\na\tc", "ab\xFF\n\xFF" "ab\xFE", "\xEF\xBF\xBD" "AB\n\xFF" "ab",
  };
  for (const auto& q : queries) {
    const Matcher m = made(q.text, q.case_sensitive, q.regex);
    for (const auto& raw : texts) {
      const std::string text = fsops::text_files::decoded(raw);
      const Lines expected = lines_one_by_one(m, text);
      EXPECT_EQ(matching_lines(m, text), expected) << q.text << " on " << raw;
      if (!expected.empty()) {
        EXPECT_TRUE(m.may_match_raw(raw)) << q.text << " on " << raw;
      }
    }
  }
}

// Words of the generated texts and queries: cases that fold beyond ASCII (the Kelvin
// sign, the long s, é), the replacement character and bytes that decode to it,
// white space beyond ASCII, anchors' and classes' neighbours, a carriage return.
const std::string words[] = {
    "ab",   "AB",       "todo", "ToDo",           "fixme", "task", "TA\xC5\xBF\xE2\x84\xAA", "ok", "O\xE2\x84\xAA",
    "caf\xC3\xA9", "CAF\xC3\x89", "_h", "#define ", "x1", "42", "-", "->", "(", "]",
    " ",    "\t",       "\xC2\xA0", "\xEF\xBF\xBD",  "\xFF", "\xC3", "\xE2\x84", "\r", "s", "K",
    "gro\xC3\x9F", "GRO\xE1\xBA\x9E", "\xD9\xA3",
};

struct TextShape {
  const char* name;
  std::size_t longest_line;  // in words
  const char* ends;          // line ends to pick from: n for "\n", r for "\r\n"
  bool final_end;
};

std::string generated_text(std::mt19937& random, const TextShape& shape) {
  std::string text;
  for (std::size_t line = 0, lines = 1 + random() % 12; line < lines; ++line) {
    for (std::size_t w = random() % (shape.longest_line + 1); w > 0; --w) text += words[random() % std::size(words)];
    if (line + 1 == lines && !shape.final_end) break;
    const std::string_view ends = shape.ends;
    text += ends[random() % ends.size()] == 'r' ? "\r\n" : "\n";
  }
  return text;
}

// Queries of many shapes, literal and expressions, with and without case, over texts
// of every line model's case: the lines found through needles, a search of the whole
// text or line by line must be those that matching each decoded line alone gives,
// and a file that its raw bytes rule out must have none. Seeded, so the same every run.
TEST(Matcher, GeneratedQueriesAgreeWithLineByLine) {
  // {W} and {V} stand for two words, quoted for an expression.
  const std::string shapes[] = {
      "{W}",          "{W}|{V}",        "^{W}",          "{W}$",         "^{W}$",          "{W}\\w+{V}",
      "{W}\\W{V}",    "\\b{W}\\b",      "{W}\\s*{V}",    "{W}.{V}",      "{W}[^a]{V}",     "\\d+{W}",
      "{W}\\S",       "[a-f]{2}{W}",    "(?i){W}{V}",    "{W}(?i:{V})",  "\\A{W}",         "{W}\\z",
      "(?-m)^{W}",    "{W}\\r",         "{W}\\r?$",      "(?:{W}|x+){V}", "{W}?{V}",       "({W}){2}",
      "(?<n>{W})\\x{FFFD}", "{W}\\C",   "\\w\\d",        "[^ ]{3}$",     "\\s\\S+\\s",     "[kK]{W}",
      "(?i)[\\x{212A}s]{V}", "\\x{17F}|{W}", "(?i)\xC3\xA9|{W}{V}",
      // Perl classes inside classes, plain and negated, with no literal part: the
      // whole text is searched for their wider form.
      "[\\w-]{3}$", "[^\\w\\s]{2}", "^[\\S]{2}", "\\s[^\\D]", "[^\\W]\\W", "(?i)[^\\S\\d]\\w",
  };
  const TextShape texts[] = {
      {"lf", 6, "n", true},          {"crlf", 6, "r", true},       {"mixed ends", 6, "nnr", true},
      {"no final end", 6, "n", false}, {"long lines", 60, "nr", true}, {"one word a line", 1, "n", false},
  };
  std::mt19937 random(38);
  auto word = [&] { return words[random() % std::size(words)]; };
  std::size_t compared = 0, found = 0;
  for (const auto& shape : shapes) {
    for (int round = 0; round < 24; ++round) {
      const std::string w = word(), v = word();
      std::string pattern = shape;
      for (auto [mark, with] : {std::pair{"{W}", w}, std::pair{"{V}", v}})
        for (std::size_t at; (at = pattern.find(mark)) != std::string::npos;)
          pattern.replace(at, 3, re2::RE2::QuoteMeta(with));
      const bool case_sensitive = round % 2 == 0;
      // Every other round the two words as a literal query.
      const bool regex = round % 4 < 2;
      const std::string query = regex ? pattern : w + v;
      auto made = matcher(query, case_sensitive, regex);
      if (!made || !*made) continue;  // no expression, or one that matches empty text
      const Matcher& m = **made;
      for (const auto& text_shape : texts) {
        for (int t = 0; t < 4; ++t) {
          const std::string raw = generated_text(random, text_shape);
          const std::string text = fsops::text_files::decoded(raw);
          const Lines expected = lines_one_by_one(m, text);
          const Lines got = m.may_match_raw(raw) ? matching_lines(m, text) : Lines{};
          EXPECT_EQ(got, expected) << testing::PrintToString(query) << (case_sensitive ? " with" : " without")
                                   << " case, " << text_shape.name << ": " << testing::PrintToString(raw);
          ++compared;
          found += expected.size();
        }
      }
    }
  }
  // Not vacuous: most queries compiled and matched lines of many texts.
  EXPECT_GT(compared, 15000u);
  EXPECT_GT(found, 4000u);
}

TEST(Matcher, ExpressionsWhoseMatchesStartBeyondAsciiPassOverAsciiTexts) {
  const Matcher greek = made("\\p{Greek}+", true, true);
  EXPECT_FALSE(greek.may_match_raw("ab\nxy"));
  EXPECT_TRUE(greek.may_match_raw("a\xCE\xBA"));
}

TEST(Matcher, CarriageReturnsInLines) {
  const Matcher dollar = made("o$", true, true);
  EXPECT_EQ(matching_lines(dollar, "one\r\ntwo\r\n"), (Lines{{2, "two"}}));
  // A carriage return not before a line feed belongs to the line.
  EXPECT_EQ(matching_lines(made("a\\rb", true, true), "a\rb\nab\n"), (Lines{{1, "a\rb"}}));
  EXPECT_EQ(matching_lines(dollar, "two\r"), (Lines{}));
}

TEST(Matcher, StopsWhenAsked) {
  const Matcher m = made("x", true, false);
  for (std::string text : {"x\nx\nx\n", "x\r\nx\r\nx\r\n"}) {
    int calls = 0;
    m.each_matching_line(text, [&](const Line&) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
  }
}

TEST(Matcher, CopiesMatchAlike) {
  const Matcher m = made("(?<w>\\w+)\\d", false, true);
  const Matcher copy = m.copy();
  EXPECT_TRUE(copy.regex());
  for (std::string line : {"ab1", "\xC3\xA9\xD9\xA3", "--"}) EXPECT_EQ(copy.matches(line), m.matches(line)) << line;
}

}  // namespace
}  // namespace lumra::test
