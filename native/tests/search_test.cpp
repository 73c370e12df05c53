// Project search over real trees, serial and on a pool of threads.
#include "fsops/search.hpp"

#include <future>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace lumra::fsops {
// Printed and compared by value in the expectations below.
bool operator==(const Hit& a, const Hit& b) { return a.path == b.path && a.line == b.line && a.text == b.text; }
// GoogleTest finds this, like the comparison above, through the namespace of `Hit`; in the test
// namespace neither would be found by argument lookup.
void PrintTo(const Hit& hit, std::ostream* out) { *out << hit.path << ":" << hit.line << ": " << hit.text; }
}  // namespace lumra::fsops

namespace lumra::test {
namespace {

using fsops::EditorTexts;
using fsops::Hit;
using fsops::ScanPool;
using testing::ElementsAre;
using testing::IsEmpty;

// Gives each test its own folder and two pools. Results from `serial` are the reference that
// results from `parallel` must equal.
class Search : public testing::Test {
 protected:
  // Uses `parallel` unless `on` names another pool. An error from the search is thrown, which
  // fails the test with its text; tests that expect an error call `fsops::search` themselves.
  std::vector<Hit> find(std::string_view query, bool case_sensitive = false, bool regex = false,
                        const EditorTexts& unsaved = {}, std::size_t limit = 500, ScanPool* on = nullptr) {
    auto hits = fsops::search(root.path(), query, case_sensitive, regex, unsaved, limit, on ? *on : parallel);
    if (!hits) throw std::runtime_error(hits.error());
    return *hits;
  }

  TempFolder root;
  ScanPool parallel{4};
  // With no threads of its own, the pool leaves the whole walk to the calling thread.
  ScanPool serial{0};
};

TEST_F(Search, LinesAsHitsShowThem) {
  std::string long_line;
  for (int i = 0; i < 300; ++i) long_line += "\xC3\xA9";  // é, two bytes each
  put_file(root / "crlf.txt", "first\r\nsecond match\r\n");
  put_file(root / "cr.txt", "a\rmatch\n");
  put_file(root / "nofinal.txt", "x\n  match  ");
  put_file(root / "nbsp.txt", "\xC2\xA0\xC2\xA0match\xE2\x80\x83\n");
  // The tab is trimmed before the cut: 240 characters of two bytes remain, 480 bytes. Cutting
  // first would have counted the tab and left 239. The match itself lies beyond the cut, yet the
  // line is a hit.
  put_file(root / "long.txt", "\t" + long_line + " match\n");
  // The invalid byte is shown as U+FFFD, bytes EF BF BD, and so is the one in the next file's
  // name.
  put_file(root / "latin1.txt", "caf\xE9 match\n");
  put_file(root / "caf\xE9.txt", "MATCH\n");
  put_file(root / "three.txt", "\n\nmatch match match\n");
  EXPECT_THAT(find("match"),
              ElementsAre(Hit{"caf\xEF\xBF\xBD.txt", 1, "MATCH"}, Hit{"cr.txt", 1, "a\rmatch"},
                          Hit{"crlf.txt", 2, "second match"}, Hit{"latin1.txt", 1, "caf\xEF\xBF\xBD match"},
                          Hit{"long.txt", 1, long_line.substr(0, 480)}, Hit{"nbsp.txt", 1, "match"},
                          Hit{"nofinal.txt", 2, "match"}, Hit{"three.txt", 3, "match match match"}));
}

TEST_F(Search, HitTextTrimsUnicodeWhiteSpaceAndCutsAtCodePoints) {
  const std::string euro = "\xE2\x82\xAC";
  std::string many;
  // One character more than the 240 that a hit keeps, so the expected text is 240 times 3 bytes,
  // 720.
  for (int i = 0; i < 241; ++i) many += euro;
  struct Case {
    std::string line;
    std::string text;
  };
  const Case cases[] = {
      {"  \t plain \x0B", "plain"},
      {"\xE3\x80\x80wide\xE2\x80\xA8", "wide"},  // U+3000, U+2028
      {"\xC2\x85next\xC2\xA0", "next"},          // U+0085, U+00A0
      {"\xE2\x80\x8Bzero width stays", "\xE2\x80\x8Bzero width stays"},  // U+200B is no white space
      {"   ", ""},
      {many, many.substr(0, 240 * 3)},
      {std::string(240, 'x') + " ", std::string(240, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(fsops::hit_text(c.line), c.text) << c.line;
}

TEST_F(Search, OneHitPerLineAndABlankLineThatMatchesShowsEmpty) {
  put_file(root / "a.txt", "x x x\n   \n");
  EXPECT_THAT(find("x"), ElementsAre(Hit{"a.txt", 1, "x x x"}));
  EXPECT_THAT(find(" "), ElementsAre(Hit{"a.txt", 1, "x x x"}, Hit{"a.txt", 2, ""}));
}

TEST_F(Search, EditorTextsStandInForFilesTheWalkReads) {
  put_file(root / "a.txt", "only on disk: needle\n");
  put_file(root / "b.txt", "needle on disk\n");
  // The length is given because the text begins with a NUL, at which a plain C string would end.
  put_file(root / "bin.dat", std::string("\0needle", 7));
  put_file(root / "build/c.txt", "needle\n");
  // Only a.txt gains a hit from its editor text. A text for gone.txt, which is not on disk, adds
  // none, and neither do those for bin.dat and build/c.txt, whose contents on disk are not
  // searched either.
  const EditorTexts unsaved = {{"a.txt", "edited\nneedle in the editor\n"},
                               {"gone.txt", "needle"},
                               {"bin.dat", "needle"},
                               {"build/c.txt", "needle"}};
  EXPECT_THAT(find("needle", false, false, unsaved),
              ElementsAre(Hit{"a.txt", 2, "needle in the editor"}, Hit{"b.txt", 1, "needle on disk"}));
  // These words stand only in the disk version of a.txt, which its editor text hides.
  EXPECT_THAT(find("disk:", false, false, unsaved), IsEmpty());
}

TEST_F(Search, EmptyQueryMissingRootAndBadExpressions) {
  put_file(root / "a.txt", "text\n");
  EXPECT_THAT(find(""), IsEmpty());
  // A missing root is a success with no hits, while an expression that can match empty text is an
  // error.
  auto missing = fsops::search(root / "missing", "text", false, false, {}, 500, parallel);
  ASSERT_TRUE(missing);
  EXPECT_THAT(*missing, IsEmpty());
  auto bad = fsops::search(root.path(), "a*", false, true, {}, 500, parallel);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "That regular expression matches empty text; make it match at least one character.");
}

TEST_F(Search, TheLimitEndsTheReplyEvenInsideAFileInASubfolder) {
  std::string lines;
  // 600 hits in the first file of the walk: a limit of 500 ends inside it, and 601 takes all of it
  // plus the one hit of a/z.txt, never reaching b.txt.
  for (int i = 0; i < 600; ++i) lines += "hit\n";
  put_file(root / "a/deep/a.txt", lines);
  put_file(root / "a/z.txt", "hit\n");
  put_file(root / "b.txt", "hit\n");
  for (ScanPool* pool : {&serial, &parallel}) {
    auto hits = find("hit", false, false, {}, 500, pool);
    ASSERT_EQ(hits.size(), 500u);
    EXPECT_EQ(hits.back(), (Hit{"a/deep/a.txt", 500, "hit"}));
    hits = find("hit", false, false, {}, 601, pool);
    ASSERT_EQ(hits.size(), 601u);
    EXPECT_EQ(hits.back(), (Hit{"a/z.txt", 1, "hit"}));
  }
}

// A few thousand files in nested folders, some matching, some large, in random order of creation.
void put_tree(const TempFolder& root) {
  // A fixed seed, so a failing tree can be made again by running the test again.
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) {
    std::string path = "d" + std::to_string(random() % 7) + "/e" + std::to_string(random() % 11) + "/f" +
                       std::to_string(i) + (i % 5 ? ".txt" : "");
    std::string text;
    for (int line = 0, lines = static_cast<int>(random() % 40); line < lines; ++line)
      text += random() % 9 == 0 ? "a word match, line " + std::to_string(line) + "\n" : "filler text\n";
    // 31 of the files get a line of 200,000 characters whose match is at its far end, well past
    // what the hit's text shows.
    if (i % 97 == 0) text += std::string(200'000, 'y') + " match\n";
    put_file(root / path, text);
  }
}

TEST_F(Search, PoolGivesTheSerialWalksHitsInWalkOrder) {
  put_tree(root);
  // The smaller limit stops the walk early, when threads may have read ahead; the larger one lets
  // it run to the end.
  for (std::size_t limit : {std::size_t{500}, std::size_t{1'000'000}}) {
    auto serial_hits = find("match", false, false, {}, limit, &serial);
    // Keeps the comparisons below from passing on two empty or very short lists.
    ASSERT_GE(serial_hits.size(), 500u);
    EXPECT_EQ(find("match", false, false, {}, limit, &parallel), serial_hits) << limit;
    // The comma limits this to the short lines: the long ones end in `match` with no comma after
    // it.
    EXPECT_EQ(find("m\\w+h,", false, true, {}, limit, &parallel),
              find("m\\w+h,", false, true, {}, limit, &serial))
        << limit;
  }
}

TEST_F(Search, OverlappingSearchesShareThePool) {
  put_tree(root);
  const std::vector<std::string> queries = {"match", "line 1", "filler", "no such text"};
  std::vector<std::vector<Hit>> expected;
  // Worked out one at a time before any overlap begins, as the reference for the concurrent
  // results.
  for (const auto& query : queries) expected.push_back(find(query, false, false, {}, 500, &serial));
  std::vector<std::future<std::vector<Hit>>> running;
  // Twelve searches at once on `parallel`, three for each query, so walks with different amounts
  // of work compete for its threads.
  for (int round = 0; round < 3; ++round)
    for (const auto& query : queries)
      running.push_back(std::async(std::launch::async, [&, query] { return find(query); }));
  // The futures were added in query order, round after round, so i modulo 4 gives the query:
  // future 6 belongs to `filler`.
  for (std::size_t i = 0; i < running.size(); ++i) EXPECT_EQ(running[i].get(), expected[i % queries.size()]) << i;
}

}  // namespace
}  // namespace lumra::test
