// What a search looks for in a whole file before it matches lines: the pieces taken
// from an expression's literal parts, and the spellings a piece is found in without case.
#include "fsops/needles.hpp"
#include "fsops/prefilter.hpp"

#include <re2/re2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumra::test {
namespace {

using fsops::Needles;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;

const std::string kelvin_sign = "\xE2\x84\xAA";
const std::string long_s = "\xC5\xBF";

// A search that finds no piece still gives the right hits, only slower: these pin
// what is taken, so that losing it shows.
TEST(ExpressionNeedles, PiecesTakenFromTheEnginesPrefilter) {
  struct Case {
    std::string expression;
    bool case_sensitive;
    std::vector<std::string> spelt;  // in any order
    std::size_t pieces;              // searches of a text, one each
  };
  const Case cases[] = {
      // Literal runs: of those every match needs, the longest, else the rarest.
      {"static int \\w+\\(struct", true, {"static int ", long_s + "tatic int "}, 1},
      {"(abc)?def", true, {"def"}, 1},
      {"zz.*qq", true, {"zz"}, 1},
      {"a{3}b", true, {"aaab"}, 1},
      // Alternations: a piece for each branch.
      {"TODO|FIXME", false, {"todo", "fixme"}, 2},
      {"hello(world|there)", true, {"helloworld", "hellothere"}, 2},
      {"mutex|spinlock|semaphore|rwlock|barrier",
       true,
       {"mutex", "barrier", "rwlock", "rwloc" + kelvin_sign, "spinlock", "spinloc" + kelvin_sign, long_s + "pinlock",
        long_s + "pinloc" + kelvin_sign, "semaphore", long_s + "emaphore"},
       5},
      // Classes: a small one spelt out, a large one standing for anything.
      {"ab[cd]ef", true, {"abcef", "abdef"}, 2},
      {"(?:ab|cd)(?:ef|gh)", true, {"abef", "abgh", "cdef", "cdgh"}, 4},
      {"[0-9a-f]{8}-[0-9a-f]{4}", false, {"-"}, 1},
      // Without case (the engine lower-cases every part): each other case beyond
      // ASCII spelt out around the run spelt one way, one search for them all.
      {"(?i)Kelvin", true, {"kelvin", kelvin_sign + "elvin"}, 1},
      {"Stra\xC3\x9F" "e", true,
       {"stra\xC3\x9F" "e", "stra\xE1\xBA\x9E" "e", long_s + "tra\xC3\x9F" "e", long_s + "tra\xE1\xBA\x9E" "e"}, 1},
      {"CAF\xC3\x89", true, {"caf\xC3\xA9", "caf\xC3\x89"}, 1},
      // A part with no character spelt one way is searched for in each spelling.
      {"\\x{212A}", true, {"k", kelvin_sign}, 2},
      // Nothing may be taken where some match holds no literal part.
      {"\\w{30,}", true, {}, 0},
      {"\\w+", true, {}, 0},
      {"a|\\w", true, {}, 0},
      {"[^x]{3}", true, {}, 0},
  };
  for (const auto& c : cases) {
    re2::RE2::Options options;
    options.set_case_sensitive(c.case_sensitive);
    options.set_never_nl(true);
    const Needles needles = fsops::expression_needles(c.expression, options);
    EXPECT_THAT(needles.spelt(), UnorderedElementsAreArray(c.spelt)) << c.expression;
    EXPECT_EQ(needles.pieces(), c.pieces) << c.expression;
  }
}

std::size_t first_place(const Needles& needles, std::string_view text) { return Needles::Finder(needles, text).next(0); }

TEST(Needles, APieceIsFoundOnlyWhereOneOfItsSpellingsStands) {
  const Needles kelvin = Needles::folded({Needles::folded_part("kelvin")});
  struct Case {
    std::string text;
    std::size_t at;
  };
  const Case cases[] = {
      {"elvin and KELVIN", 10},
      {"x" + kelvin_sign + "ELVIN", 1},
      {"elvin, kelvi, k elvin", std::string_view::npos},
      {"K", std::string_view::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(first_place(kelvin, c.text), c.at) << c.text;
  // Found from a later place on, never before it.
  EXPECT_EQ(Needles::Finder(kelvin, "kelvin kelvin").next(1), 7u);
}

TEST(Needles, AFoldedPartIsTheLongestWithinItsSpellings) {
  struct Case {
    std::string text;
    std::size_t spellings;
    std::string first;
  };
  const Case cases[] = {
      {"KELVIN", 2, "kelvin"},
      {"sessions", 16, "sessions"},           // four s: 2^4 spellings
      {"successes_s", 16, "successes_"},      // a fifth would make 32
      {"\xCE\xA3\xCE\xAF\xCF\x83", 2, "\xCE\xAF"},  // Σίσ: no Greek letter is spelt one way
      {"ab\xFF" "cde", 1, "cde"},             // a byte that is not UTF-8 ends a part
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    const auto spellings = Needles::spellings(Needles::folded_part(c.text));
    ASSERT_EQ(spellings.size(), c.spellings) << c.text;
    if (c.spellings > 0) {
      EXPECT_THAT(spellings, testing::Contains(c.first)) << c.text;
    }
  }
  EXPECT_THAT(Needles::spellings(Needles::folded_part("")), IsEmpty());
}

}  // namespace
}  // namespace lumra::test
