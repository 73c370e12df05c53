// git_status against real repositories, and its parsers on their own.
#include <gtest/gtest.h>


#include <filesystem>
#include <stdexcept>

#include "core/crash.hpp"
#include "core/json_writer.hpp"
#include "git/background.hpp"
#include "git/status.hpp"
#include "support/temp_home.hpp"

namespace lumra::test {
namespace {


// GoogleTest builds a new fixture for each test, so every test starts with its own home and an
// empty folder for its repositories.
class GitStatus : public testing::Test {
 protected:
  TempHome home_;
  TempFolder temp_;
};

// An entry in short: "s" staged, "u" unstaged, "t" untracked, "c" conflicted,
// "m" submodule, "C" submodule commit changed, "d" submodule dirty, "g" stageable;
// then the six line counts and the submodule's change count.
Json entry(const std::string& path, const std::string& xy, const std::string& flags,
           std::array<std::uint32_t, 6> lines = {}, std::uint32_t sub_changes = 0, const char* orig = nullptr) {
  // The flags are written out by hand and not derived from the two status letters, so a row checks
  // both. Their order in the string does not matter.
  auto has = [&](char flag) { return flags.find(flag) != std::string::npos; };
  // The six counts are three pairs of added and deleted lines: index, work tree, and both
  // together. am.txt with {1, 0, 1, 0, 2, 0} has one staged line, one unstaged line and two in
  // total.
  return Json{{"path", path},         {"orig_path", orig ? Json(orig) : Json(nullptr)},
              {"index", xy.substr(0, 1)}, {"worktree", xy.substr(1, 1)},
              {"staged", has('s')},   {"unstaged", has('u')},
              {"untracked", has('t')}, {"conflicted", has('c')},
              {"staged_add", lines[0]}, {"staged_del", lines[1]},
              {"work_add", lines[2]}, {"work_del", lines[3]},
              {"add", lines[4]},      {"del", lines[5]},
              {"submodule", has('m')}, {"sub_commit_changed", has('C')},
              {"sub_dirty", has('d')}, {"sub_changes", sub_changes},
              {"stageable", has('g')}};
}

// Throws instead of using ASSERT, which works only in functions that return void. GoogleTest
// reports the exception as a failure of the running test.
Json status_of(const std::string& folder) {
  auto read = git::status(folder);
  if (!read) throw std::runtime_error("git_status failed: " + read.error());
  return git::to_json(*read);
}

// Entries are compared by position, so the order of the reply is tested too. The size check comes
// first and leaves this helper on a mismatch, which keeps the loop from indexing past a shorter
// list.
void expect_entries(const Json& status, const std::vector<Json>& wanted) {
  const auto& entries = status["entries"];
  ASSERT_EQ(entries.size(), wanted.size()) << entries.dump(1);
  for (std::size_t i = 0; i < wanted.size(); ++i) EXPECT_EQ(entries[i].dump(), wanted[i].dump()) << i;
}

TEST_F(GitStatus, OneReplyHoldsEveryKindOfChange) {
  // The second clone pushes a commit that the fetch brings in, and local.txt is committed only
  // after that, so main ends one ahead and one behind. The FIFO lies outside the repository and is
  // reached only through a link. "six" is appended after the move and left unstaged, so the staged
  // rename itself has no changed lines.
  sh_in(temp_.path(), R"(
    git init -q --bare remote.git
    git init -q subsrc && (cd subsrc && printf 's\n' > s.txt && git add . && git commit -qm s)
    git init -q repo && cd repo
    printf 'one\ntwo\nthree\nfour\nfive\n' > old.txt
    printf 'x\n' > Zeta.txt
    mkdir "dir with space" && printf 'a\n' > "dir with space/file name.txt"
    git add . && git commit -qm base
    git submodule add -q ../subsrc sub && git commit -qm sub
    git remote add origin ../remote.git && git push -q -u origin main 2>/dev/null
    git clone -q ../remote.git ../other && (cd ../other && echo o > o.txt && git add . && git commit -qm o && git push -q 2>/dev/null)
    git fetch -q
    echo local > local.txt && git add local.txt && git commit -qm local
    git mv old.txt new.txt && printf 'six\n' >> new.txt
    printf 'added\n' > am.txt && git add am.txt && printf 'more\n' >> am.txt
    printf 'b\n' >> "dir with space/file name.txt"
    printf 'y\n' >> Zeta.txt
    printf 'changed\n' > sub/s.txt && printf 'new\n' > sub/untracked.txt
    git init -q nested && printf 'n\n' > nested/n.txt
    printf 'a\nb' > two-a.txt && printf 'a\nb\n' > two-b.txt && printf '\n' > one-newline.txt
    head -c 8192 /dev/zero | tr '\0' x > nul-late.txt && printf '\0' >> nul-late.txt
    printf 'a\0b\n' > binary.bin
    head -c 4194305 /dev/zero | tr '\0' '\n' > big.txt
    head -c 4194304 /dev/zero | tr '\0' '\n' > exact.txt
    mkfifo ../fifo && ln -s ../fifo fifo-link
    ln -s two-b.txt text-link && ln -s /dev/zero device-link && ln -s "dir with space" folder-link
  )");
  Json status = status_of(temp_ / "repo");
  // The fields beside the entries are compared as one whole, so a field that is added or lost
  // fails the test as well.
  Json head = status;
  head.erase("entries");
  EXPECT_EQ(head.dump(), Json({{"is_repo", true}, {"root", temp_ / "repo"}, {"branch", "main"}, {"detached", false},
                               {"upstream", "origin/main"}, {"ahead", 1}, {"behind", 1}, {"has_commits", true}})
                             .dump());
  // big.txt is one byte over 4194304 and gets no counts, while exact.txt, at that size, is
  // counted. The NUL in nul-late.txt is byte 8193, just past the part tested for binary data, so
  // the file counts as one line. An unended last line counts, hence 2 for two-a.txt. The
  // submodule's two changes are its edited s.txt and its untracked file. nested is a repository of
  // its own and is not stageable.
  expect_entries(status, {
      entry("am.txt", "AM", "sug", {1, 0, 1, 0, 2, 0}),
      entry("big.txt", "??", "utg"),
      entry("binary.bin", "??", "utg"),
      // Links are followed to regular files only: a device, a FIFO (which would block
      // the read) or a folder behind one is never opened.
      entry("device-link", "??", "utg"),
      entry("dir with space/file name.txt", " M", "ug", {0, 0, 1, 0, 1, 0}),
      entry("exact.txt", "??", "utg", {0, 0, 4194304, 0, 4194304, 0}),
      entry("fifo-link", "??", "utg"),
      entry("folder-link", "??", "utg"),
      entry("nested", "??", "utmd"),
      entry("new.txt", "RM", "sug", {0, 0, 1, 0, 1, 0}, 0, "old.txt"),
      entry("nul-late.txt", "??", "utg", {0, 0, 1, 0, 1, 0}),
      entry("one-newline.txt", "??", "utg", {0, 0, 1, 0, 1, 0}),
      entry("sub", " M", "umd", {}, 2),
      entry("text-link", "??", "utg", {0, 0, 2, 0, 2, 0}),
      entry("two-a.txt", "??", "utg", {0, 0, 2, 0, 2, 0}),
      entry("two-b.txt", "??", "utg", {0, 0, 2, 0, 2, 0}),
      entry("Zeta.txt", " M", "ug", {0, 0, 1, 0, 1, 0}),
  });
}

TEST_F(GitStatus, ConflictWhileDetached) {
  // The merge has to fail, so its result is inverted to let the script succeed. It leaves c.txt
  // with five lines: three markers, "ours" and "theirs". "ours" is already in HEAD, which makes
  // four added lines and none deleted.
  sh_in(temp_.path(), R"(
    git init -q repo && cd repo
    printf 'base\n' > c.txt && git add . && git commit -qm base
    git checkout -q -b other && printf 'theirs\n' > c.txt && git commit -qam theirs
    git checkout -q main && printf 'ours\n' > c.txt && git commit -qam ours
    git checkout -q --detach && ! git merge -q other >/dev/null 2>&1
  )");
  Json status = status_of(temp_ / "repo");
  EXPECT_EQ(status["branch"], "HEAD");
  EXPECT_EQ(status["detached"], true);
  EXPECT_EQ(status["upstream"], nullptr);
  // The conflict markers count as the work tree's lines.
  expect_entries(status, {entry("c.txt", "UU", "ucg", {0, 0, 4, 0, 4, 0})});
}

TEST_F(GitStatus, WithoutCommitsCountsFromTheIndexAndSortsByLowerCase) {
  // The octal escapes write the two bytes of a capital E with an acute accent, whatever the
  // shell's locale is. Nothing is committed, so there is no HEAD to count against: the total of 2
  // for a.txt is the line in the index plus the one appended later.
  sh_in(temp_.path(), R"(
    git init -q repo && cd repo
    printf 'one\n' > a.txt && git add a.txt && printf 'two\n' >> a.txt
    printf 'x\n' > B.txt && printf 'x\n' > f.txt && printf 'x\n' > "$(printf '\303\211').txt" && mkdir C && printf 'x\n' > C/x
  )");
  Json status = status_of(temp_ / "repo");
  EXPECT_EQ(status["has_commits"], false);
  EXPECT_EQ(status["branch"], "main");
  // The lines of an untracked file count as added in the work tree and in the total, never as
  // staged.
  const std::array<std::uint32_t, 6> one_line = {0, 0, 1, 0, 1, 0};
  // Lower-case forms compared as bytes: "\u00e9" (C3 A9) comes after "f".
  expect_entries(status, {entry("a.txt", "AM", "sug", {1, 0, 1, 0, 2, 0}), entry("B.txt", "??", "utg", one_line),
                          entry("C/x", "??", "utg", one_line), entry("f.txt", "??", "utg", one_line),
                          entry("\u00c9.txt", "??", "utg", one_line)});
}

TEST_F(GitStatus, ASubfolderReportsTheRepositoryRoot) {
  sh_in(temp_.path(), R"(
    git init -q repo && cd repo && mkdir "in here" && printf 'a\n' > "in here/f.txt" && git add . && git commit -qm f
    printf 'b\n' >> "in here/f.txt"
  )");
  // Asked from inside the subfolder, the reply still gives paths from the repository's root, so
  // the entry keeps its "in here/" part.
  Json status = status_of(temp_ / "repo/in here");
  EXPECT_EQ(status["root"], temp_ / "repo");
  expect_entries(status, {entry("in here/f.txt", " M", "ug", {0, 0, 1, 0, 1, 0})});
}

// Files whose stat data alone changed: git's work-tree diff would refresh the
// index under its lock; a read must leave the index as it is.
TEST_F(GitStatus, ReadingLeavesTheIndexUntouched) {
  // touch changes the times but not the contents, so the index no longer matches the files' stat
  // data although nothing differs. Such files must not appear as entries either.
  sh_in(temp_.path(), R"(
    git init -q repo && cd repo && for f in a b c; do echo $f > $f.txt; done && git add . && git commit -qm abc
    touch -d 2001-01-01 a.txt b.txt c.txt
  )");
  // Taken after the touch and before the status, so any difference later comes from the read
  // itself.
  const std::string before = file_bytes(temp_ / "repo/.git/index");
  expect_entries(status_of(temp_ / "repo"), {});
  EXPECT_EQ(file_bytes(temp_ / "repo/.git/index"), before);
  EXPECT_FALSE(std::filesystem::exists(temp_ / "repo/.git/index.lock"));
}

TEST_F(GitStatus, AFolderOutsideAnyRepositoryIsNoError) {
  // The path keeps its ".." on purpose: root must return the text as it was given, not a
  // normalised form.
  const std::string folder = temp_ / "plain/../plain";
  std::filesystem::create_directories(temp_ / "plain");
  // Comparing the whole text also fixes the order of the keys and the null for a missing upstream.
  EXPECT_EQ(compact(status_of(folder)),
            R"({"is_repo":false,"root":")" + folder +
                R"(","branch":"","detached":false,"upstream":null,"ahead":0,"behind":0,"entries":[],"has_commits":false})");
}

TEST(GitParsers, Numstat) {
  using namespace std::string_literals;
  // A dash or a bad number counts as 0. An empty path announces a rename, whose old and new names
  // follow as two more pieces, and the new one becomes the key. "junk" and the empty piece are
  // skipped, a repeated path keeps its last counts, and a rename cut off before its target ends
  // under an empty key. The literals are split after \0 where a digit follows, which would
  // otherwise join the octal escape.
  auto map = git::parse_numstat("3\t1\ta.txt\0-\t-\tbin.dat\0"
                                "2\t0\t\0old name\0new name\0"
                                "x\t7\tbad.txt\0junk\0\0"
                                "9\t9\ta.txt\0"
                                "1\t2\t\0only-the-source"s);
  std::vector<std::string> read;
  for (const auto& [path, lines] : map)
    read.push_back(path + "=" + std::to_string(lines.added) + "," + std::to_string(lines.deleted));
  EXPECT_EQ(read, (std::vector<std::string>{"=1,2", "a.txt=9,9", "bad.txt=0,7", "bin.dat=0,0", "new name=2,0"}));
}

TEST(GitParsers, Porcelain) {
  using namespace std::string_literals;
  // A path runs to the end of its record, so the double space in "two  spaces" stays. A record of
  // type 2 takes the next piece as its old name; the last one has none left and is kept without
  // it. Ignored files and a "?" without a path are dropped. The s suffix keeps the NULs, where a
  // plain C string would end at the first.
  auto read = git::parse_porcelain(
      "# branch.oid 0123\0# branch.head (detached)\0# branch.upstream origin/x\0# branch.ab  +3 -1\0"
      "1 .M N... 100644 100644 100644 0 0 two  spaces\0"
      "1 M. N... 100644 100644 100644 0 0\0"          // too few fields
      "! ignored.txt\0?\0? bad\xff.txt\0"
      "u UU N... 1 2 3 4 h1 h2 h3 both.txt\0"
      "2 R. N... 100644 100644 100644 0 0 R100 new\0old\0"
      "2 C. N... 100644 100644 100644 0 0 C100 copy"s);
  // Git's "(detached)" is turned into the name HEAD and a flag, and the minus sign of the behind
  // count is dropped.
  EXPECT_EQ(read.head.branch, "HEAD");
  EXPECT_TRUE(read.head.detached);
  EXPECT_EQ(read.head.upstream, "origin/x");
  EXPECT_EQ(read.head.ahead, 3u);
  EXPECT_EQ(read.head.behind, 1u);
  std::vector<std::string> records;
  for (const auto& record : read.records) {
    const auto& e = record.entry;
    records.push_back(e.path + "|" + e.orig_path.value_or("-") + "|" + e.index + e.worktree + "|" +
                      (e.staged ? "s" : "") + (e.unstaged ? "u" : "") + (e.untracked ? "t" : "") +
                      (e.conflicted ? "c" : ""));
  }
  // The records stay in git's order, "two  spaces" before "bad", so sorting is not part of the
  // parser. A dot in the status letters becomes a space.
  EXPECT_EQ(records, (std::vector<std::string>{"two  spaces|-| M|u", "bad\xEF\xBF\xBD.txt|-|??|ut",
                                               "both.txt|-|UU|uc", "new|old|R |s", "copy|-|C |s"}));
}

// Files read in more than one piece: the binary test and the last byte span pieces.
TEST(GitLineCounts, FilesLongerThanOneRead) {
  TempFolder temp;
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t lines;
  };
  const std::string megabyte_of_lines(1 << 20, '\n');
  // The second case has 1048576 line feeds and one unended line, 1048577 in all. The third is
  // 131072 bytes, twice 65536, so its unended line stops exactly on that boundary and must still
  // count. In the fourth, the NUL is byte 8192, the last one tested, so the file is binary and its
  // million line feeds count as 0.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"newlines then an unended line", megabyte_of_lines + "x", (1u << 20) + 1},
      {"an unended line ending a read exactly", std::string(65535, 'x') + "\n" + std::string(65536, 'x'), 2},
      {"a NUL as the last byte looked at", std::string(8191, 'x') + '\0' + megabyte_of_lines, 0},
  };
  for (const auto& c : cases) {
    put_file(temp / "f", c.bytes);
    EXPECT_EQ(git::count_lines(temp / "f"), c.lines) << c.name;
  }
}

TEST(GitBackground, ACrashIsRecordedAndCountsAsAFailedRead) {
  TempFolder temp;
  // The log is directed into the test's own folder before the read starts, so that the crash is
  // written there.
  crash::install_panic_log(temp / "crash");
  // The return type is spelled out because a body that only throws would be deduced as void. The
  // second argument is the value that join gives when the work fails.
  git::Background<int> read([]() -> int { throw std::runtime_error("read blew up"); }, -1);
  // join comes before the log is read, since it waits for the work to end; the exception does not
  // reach the caller.
  EXPECT_EQ(read.join(), -1);
  EXPECT_NE(file_bytes(temp / "crash/panic.log").find("panic: read blew up"), std::string::npos);
}

}  // namespace
}  // namespace lumra::test
