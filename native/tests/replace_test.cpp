// Project replace: the replacement syntax, the line model, and how files are
// written (or left alone) on a real disk.
#include "fsops/replace.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fsops/matcher.hpp"
#include "fsops/walk.hpp"
#include "platform/files.hpp"
#include "support/small_disk.hpp"
#include "support/temp_folder.hpp"

namespace lumra::test {
namespace {

namespace fs = std::filesystem;
using fsops::Replaced;
using fsops::ReplaceRequest;
using fsops::ScanPool;
using testing::ElementsAre;
using testing::IsEmpty;

// Runs the replace on a string alone, with no file or disk involved. A query that gives no matcher
// throws, which the test framework reports as a failure of the calling test.
fsops::Replacement replaced_text(std::string_view query, bool regex, std::string_view text,
                                 std::string_view replacement) {
  auto made = fsops::matcher(query, true, regex);
  // Two checks, because the call can fail outright or succeed with an empty result; either would
  // make the double dereference below invalid.
  if (!made || !*made) throw std::runtime_error("no matcher for the test");
  return fsops::replace_in_text(text, **made, replacement);
}

TEST(ReplaceInText, DollarReferences) {
  struct Case {
    std::string query;
    bool regex;
    std::string text;
    std::string replacement;
    std::string result;
    std::uint64_t count;
  };
  // A bare name after the dollar runs as far as letters and digits go, so "$1x" asks for "1x",
  // gets nothing, and "ab-ab" shrinks to "-"; braces end the name early. Numbers are read as
  // numbers, so "$01" is group 1. A reference to a group that does not exist gives empty text,
  // while a dollar that starts no reference, or an unclosed "${1", stays as typed.
  const Case cases[] = {
      {"(a)(b)", true, "ab-ab", "$1x", "-", 2},  // "1x" names a group that does not exist
      {"(a)(b)", true, "ab-ab", "${1}x", "ax-ax", 2},
      {"(a)(b)", true, "ab", "$2$1", "ba", 1},
      {"(a)(b)", true, "ab", "$0|$01", "ab|a", 1},
      {"(a)", true, "a", "$$1", "$1", 1},
      {"(a)", true, "a", "cost: $", "cost: $", 1},
      {"(a)", true, "a", "$ 1 $-", "$ 1 $-", 1},
      {"(a)", true, "a", "${1", "${1", 1},
      {"(a)", true, "a", "$9${9}", "", 1},
      {"(a)", true, "a", "${}", "", 1},
      {"(a)", true, "a", "\\1", "\\1", 1},  // RE2's own syntax means nothing here
      {"(?<word>a)", true, "a", "[$word|${word}]", "[a|a]", 1},
      {"(?<word>a)", true, "a", "$words", "", 1},
      {"(a)|(b)", true, "ab", "<$1$2>", "<a><b>", 2},
      {"a", false, "a-a", "$1$$", "$1$$-$1$$", 2},  // literal mode: as written
      {"a.", false, "a.ab", "x", "xab", 1},
  };
  for (const auto& c : cases) {
    auto result = replaced_text(c.query, c.regex, c.text, c.replacement);
    EXPECT_EQ(result.text, c.result) << c.query << " -> " << c.replacement;
    EXPECT_EQ(result.count, c.count) << c.query << " -> " << c.replacement;
  }
}

TEST(ReplaceInText, EmptyMatchesAndLineEnds) {
  struct Case {
    std::string query;
    std::string text;
    std::string replacement;
    std::string result;
    std::uint64_t count;
  };
  // In "ab cd" the word boundaries lie at 0, 2, 3 and 5, hence four insertions. In "xx y" the
  // first match takes "xx", the empty one at 2 is dropped, and those at 3 and 4 count, which makes
  // three. Boundaries are ASCII ones: the two-byte letter in the third case is no word character,
  // so it gets a bar on each side. A "$" matches before "\r\n" as well as before "\n" and at the
  // end of the text.
  const Case cases[] = {
      {"\\b", "ab cd", "|", "|ab| |cd|", 4},
      // An empty match where the previous match ended does not count.
      {"x*\\b", "xx y", "-", "- -y-", 3},
      {"\\b", "na\xC3\xAFve", "|", "|na|\xC3\xAF|ve|", 4},
      {"a", "a\r\nb a\r\na", "X", "X\r\nb X\r\nX", 3},
      {"a$", "a\r\nba\nca", "X", "X\r\nbX\ncX", 3},
  };
  for (const auto& c : cases) {
    auto result = replaced_text(c.query, true, c.text, c.replacement);
    EXPECT_EQ(result.text, c.result) << c.query << " on " << c.text;
    EXPECT_EQ(result.count, c.count) << c.query << " on " << c.text;
  }
  EXPECT_EQ(replaced_text("zzz", true, "no match\n", "y").count, 0u);
}

// What is needed to tell that a file was not touched at all. Equal bytes are not enough: a rename
// over the file changes the inode, and a rewrite in place with the same text changes the
// modification time.
struct FileState {
  std::string bytes;
  ino_t inode;
  timespec modified;
  mode_t mode;
};

// Takes the state of the name itself, so a symbolic link would not be followed for the inode, time
// and mode. The mask drops the file type bits and leaves a mode that compares directly with a
// value such as 0751.
FileState state_of(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("no file " + path);
  return {file_bytes(path), info.st_ino, info.st_mtim, info.st_mode & 07777};
}

// Compares the time down to the nanosecond, since a test can write a file again well within the
// same second. The mode is not part of the comparison.
bool unchanged(const FileState& before, const std::string& path) {
  FileState now = state_of(path);
  return now.bytes == before.bytes && now.inode == before.inode && now.modified.tv_sec == before.modified.tv_sec &&
         now.modified.tv_nsec == before.modified.tv_nsec;
}

// Names left in a folder besides the expected ones: temporary files, say.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // A directory is listed in no particular order; sorted names let the tests compare with
  // ElementsAre. Subfolders appear by name only and are not entered.
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fixture of its own, and so an empty project folder and a new pool.
class Replace : public testing::Test {
 protected:
  // The request is taken by value, so setting the root here leaves the caller's copy alone and a
  // test can send the same request twice. An error becomes an exception; a test that expects one
  // calls fsops::replace directly.
  Replaced run(ReplaceRequest request, const fsops::ReplaceSeams& seams = {}) {
    request.root = root.path();
    auto replaced = fsops::replace(request, pool, seams);
    if (!replaced) throw std::runtime_error(replaced.error());
    return *replaced;
  }

  TempFolder root;
  ScanPool pool{3};
};

TEST_F(Replace, DryRunCountsWhatTheRealRunDoes) {
  put_file(root / "a.txt", "one two one\r\none");
  put_file(root / "sub/b.txt", "one\n");
  put_file(root / "c.txt", "nothing here\n");
  const FileState a = state_of(root / "a.txt");
  ReplaceRequest request{.query = "one", .replacement = "1", .dry_run = true};

  Replaced dry = run(request);
  EXPECT_THAT(dry.files, ElementsAre("a.txt", "sub/b.txt"));
  // Three in a.txt and one in sub/b.txt. The file without a match is left out of the list.
  EXPECT_EQ(dry.replacements, 4u);
  EXPECT_TRUE(unchanged(a, root / "a.txt"));

  request.dry_run = false;
  Replaced real = run(request);
  EXPECT_EQ(real.files, dry.files);
  EXPECT_EQ(real.replacements, dry.replacements);
  EXPECT_THAT(real.skipped, IsEmpty());
  EXPECT_THAT(real.failed, IsEmpty());
  EXPECT_EQ(file_bytes(root / "a.txt"), "1 two 1\r\n1");  // line ends and the missing last one kept
  EXPECT_EQ(file_bytes(root / "sub/b.txt"), "1\n");
  EXPECT_EQ(file_bytes(root / "c.txt"), "nothing here\n");
  EXPECT_THAT(names_in(root.path()), ElementsAre("a.txt", "c.txt", "sub"));
}

// One thread reads every file into the same buffer: a longer file after a shorter
// one is still replaced whole, to its last line.
TEST_F(Replace, AFileReadAfterAShorterOneIsWrittenWhole) {
  auto text_of = [](std::size_t lines, std::string_view word) {
    std::string text;
    // With "one" a line is 3 + 1 + 70 + 1 = 75 bytes, and the filler holds no further match, so
    // the number of lines is also the number of replacements.
    for (std::size_t i = 0; i < lines; ++i) text += std::string(word) + " " + std::string(70, 'x') + "\n";
    return text;
  };
  put_file(root / "a.txt", text_of(130, "one"));    // about 10 KB
  put_file(root / "b.txt", text_of(650, "one"));    // about 50 KB
  ScanPool serial{0};
  ReplaceRequest request{.root = root.path(), .query = "one", .replacement = "1"};
  auto replaced = fsops::replace(request, serial);
  ASSERT_TRUE(replaced);
  // 130 lines and 650 lines, one match in each.
  EXPECT_EQ(replaced->replacements, 780u);
  EXPECT_EQ(file_bytes(root / "a.txt"), text_of(130, "1"));
  EXPECT_EQ(file_bytes(root / "b.txt"), text_of(650, "1"));
}

TEST_F(Replace, IdentityReplaceAndEmptyQueryWriteNothing) {
  put_file(root / "a.txt", "word word\n");
  const FileState a = state_of(root / "a.txt");
  Replaced same = run({.query = "word", .replacement = "word"});
  // A match replaced by itself is still reported and counted; only the write is left out, which
  // the unchanged inode and time show.
  EXPECT_THAT(same.files, ElementsAre("a.txt"));
  EXPECT_EQ(same.replacements, 2u);
  EXPECT_TRUE(unchanged(a, root / "a.txt"));
  // An empty query succeeds with nothing found in both modes, instead of failing or matching at
  // each position.
  for (bool dry_run : {true, false}) {
    Replaced none = run({.query = "", .replacement = "x", .dry_run = dry_run});
    EXPECT_THAT(none.files, IsEmpty());
    EXPECT_EQ(none.replacements, 0u);
  }
  EXPECT_TRUE(unchanged(a, root / "a.txt"));
  // Called directly because run() would turn the error into an exception. The end of the message
  // is the regular expression engine's own complaint followed by the pattern.
  auto bad = fsops::replace({.root = root.path(), .query = "(", .replacement = "", .regex = true}, pool);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "That isn't a regular expression Lumra IDE can read: missing ): (");
}

TEST_F(Replace, OnlyTheNamedFiles) {
  put_file(root / "a.txt", "x\n");
  put_file(root / "sub/b.txt", "x\n");
  Replaced one = run({.query = "x", .replacement = "y", .only = std::vector<std::string>{"sub/b.txt"}});
  EXPECT_THAT(one.files, ElementsAre("sub/b.txt"));
  EXPECT_EQ(file_bytes(root / "sub/b.txt"), "y\n");
  EXPECT_EQ(file_bytes(root / "a.txt"), "x\n");
  // An empty list means no file at all, unlike a request that leaves `only` unset, which covers
  // the project.
  Replaced none = run({.query = "x", .replacement = "y", .only = std::vector<std::string>{}});
  EXPECT_THAT(none.files, IsEmpty());
  EXPECT_EQ(file_bytes(root / "a.txt"), "x\n");
}

TEST_F(Replace, FilesThatAreNotUtf8AreLeftAlone) {
  put_file(root / "match.txt", "caf\xE9 au lait\n");
  put_file(root / "other.txt", "caf\xE9 noir\n");
  put_file(root / "fine.txt", "au lait\n");
  const FileState latin1 = state_of(root / "match.txt");
  Replaced replaced = run({.query = "lait", .replacement = "x"});
  // Only a file the replace would have changed is reported as skipped: other.txt is no UTF-8
  // either, but it has no match for "lait" and goes unmentioned.
  EXPECT_THAT(replaced.skipped, ElementsAre("match.txt"));
  EXPECT_THAT(replaced.files, ElementsAre("fine.txt"));
  EXPECT_EQ(replaced.replacements, 1u);
  EXPECT_TRUE(unchanged(latin1, root / "match.txt"));
  // The decoded text is what matches: the replacement character stands for the byte.
  EXPECT_THAT(run({.query = "caf\xEF\xBF\xBD noir", .replacement = "x", .dry_run = true}).skipped,
              ElementsAre("other.txt"));
}

TEST_F(Replace, EditorTextsGoBackAndTheirFilesStayAsTheyWere) {
  put_file(root / "open.txt", "old on disk\n");
  put_file(root / "plain.txt", "old\n");
  put_file(root / "clean.txt", "nothing\n");
  const FileState open = state_of(root / "open.txt");
  // The dry run has to come first: the real run rewrites plain.txt, after which "old" would no
  // longer be found there.
  for (bool dry_run : {true, false}) {
    Replaced replaced = run({.query = "old",
                             .replacement = "new",
                             .unsaved = {{"open.txt", "old, old\nin the editor\n"}, {"clean.txt", "no match"}},
                             .dry_run = dry_run});
    EXPECT_THAT(replaced.files, ElementsAre("open.txt", "plain.txt"));
    // Two from the editor's text of open.txt and one from plain.txt on disk. Had the disk's
    // open.txt been searched instead, the sum would be 2.
    EXPECT_EQ(replaced.replacements, 3u);
    // Only editor texts that changed come back, so clean.txt is absent. Even the real run leaves
    // open.txt on disk alone and hands the new text to the caller.
    EXPECT_THAT(replaced.unsaved, ElementsAre(std::pair<std::string, std::string>{"open.txt", "new, new\nin the editor\n"}));
    EXPECT_TRUE(unchanged(open, root / "open.txt"));
  }
  EXPECT_EQ(file_bytes(root / "plain.txt"), "new\n");
}

TEST_F(Replace, AWrittenFileKeepsItsPermissions) {
  put_file(root / "script.sh", "echo old\n");
  ::chmod((root / "script.sh").c_str(), 0751);
  run({.query = "old", .replacement = "new"});
  EXPECT_EQ(file_bytes(root / "script.sh"), "echo new\n");
  EXPECT_EQ(state_of(root / "script.sh").mode, 0751u);
}

TEST_F(Replace, AFileChangedBeforeTheRenameIsLeftAlone) {
  put_file(root / "a.txt", "old\n");
  put_file(root / "b.txt", "old\n");
  // The hook runs between the writing of the new bytes and the check, so this change falls exactly
  // where the check must notice it. The other text contains "old" too: a replace that went ahead
  // would show in the file.
  Replaced replaced = run({.query = "old", .replacement = "new"}, {.before_check = [&](std::string_view path) {
                            if (path == "a.txt") put_file(root / "a.txt", "someone else's old text\n");
                          }});
  EXPECT_THAT(replaced.failed,
              ElementsAre("a.txt: the file changed on disk during the replace; it was left alone"));
  EXPECT_THAT(replaced.files, ElementsAre("b.txt"));
  EXPECT_EQ(replaced.replacements, 1u);
  EXPECT_EQ(file_bytes(root / "a.txt"), "someone else's old text\n");
  // The temporary made for a.txt is gone as well, although its rename was given up.
  EXPECT_THAT(names_in(root.path()), ElementsAre("a.txt", "b.txt"));
}

// A file with a second name, outside the project, is written in place: both
// names show the new text, unless the file changed since it was read.
TEST_F(Replace, AFileWrittenInPlaceIsStillCheckedForChangesFirst) {
  TempFolder elsewhere;
  put_file(root / "a.txt", "old\n");
  put_file(root / "b.txt", "old\n");
  fs::create_hard_link(root / "a.txt", elsewhere / "a.txt");
  fs::create_hard_link(root / "b.txt", elsewhere / "b.txt");
  // Writing in place keeps the inode. A rename would put a new one under this name and leave the
  // name elsewhere with the old text.
  const ino_t b_inode = state_of(root / "b.txt").inode;
  Replaced replaced = run({.query = "old", .replacement = "new"}, {.before_check = [&](std::string_view path) {
                            if (path == "a.txt") put_file(root / "a.txt", "someone else's old text\n");
                          }});
  EXPECT_THAT(replaced.failed,
              ElementsAre("a.txt: the file changed on disk during the replace; it was left alone"));
  EXPECT_THAT(replaced.files, ElementsAre("b.txt"));
  EXPECT_EQ(file_bytes(elsewhere / "a.txt"), "someone else's old text\n");
  EXPECT_EQ(file_bytes(elsewhere / "b.txt"), "new\n");
  EXPECT_EQ(state_of(root / "b.txt").inode, b_inode);
  EXPECT_THAT(names_in(root.path()), ElementsAre("a.txt", "b.txt"));
}

// Emptied before it is written, a file could be left damaged by a failing write.
TEST(ReplaceInPlace, WhereNoRoomCanBeReservedTheFileIsLeftAsItWas) {
  SmallDisk disk(0, "ramfs");
  // Mounting may be refused where the tests run; the test is then skipped rather than failed.
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  put_file(disk / "project/linked.txt", "old\n");
  put_file(disk / "project/plain.txt", "old\n");
  // The project is a subfolder of the disk so that this second name lies outside it yet on the
  // same file system, as a hard link requires.
  fs::create_hard_link(disk / "project/linked.txt", disk / "other-name.txt");
  ScanPool serial(0);
  auto replaced = fsops::replace({.root = disk / "project", .query = "old", .replacement = "new"}, serial);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_THAT(replaced->files, ElementsAre("plain.txt"));
  EXPECT_THAT(replaced->failed,
              ElementsAre("linked.txt: it is written in place, and its file system cannot reserve the room for that "
                          "first; it was left alone"));
  EXPECT_EQ(file_bytes(disk / "project/linked.txt"), "old\n");
  EXPECT_EQ(file_bytes(disk / "project/plain.txt"), "new\n");
}

// Runs `body` in a child process; the child's exit status.
int in_child(const std::function<void()>& body) {
  // The child works on a copy of the parent's memory. It must leave through _exit: a normal exit
  // or return would run the test program's own clean-up or carry on with the tests in a second
  // process.
  pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit status; -1 lies outside the range of real ones.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A replace of "old" by "new" in a child killed once the new bytes are written,
// just before the check and the rename. 7: killed so.
int replace_killed_before_rename(const std::string& root) {
  return in_child([&] {
    // Made in the child because a fork carries over only the calling thread, so a pool from the
    // parent could not count on its workers. If the hook were not reached, the child would exit
    // with 0 and the caller's check for 7 would fail.
    ScanPool serial(0);
    (void)fsops::replace({.root = root, .query = "old", .replacement = "new"}, serial,
                         {.before_check = [](std::string_view) { ::_exit(7); }});
  });
}

TEST_F(Replace, ACrashBeforeTheRenameLeavesTheOldFileWholeAndNoTemporary) {
  put_file(root / "a.txt", "old text\n");
  ASSERT_EQ(replace_killed_before_rename(root.path()), 7);
  EXPECT_EQ(file_bytes(root / "a.txt"), "old text\n");
  // The temporary has no name yet.
  EXPECT_THAT(names_in(root.path()), ElementsAre("a.txt"));
}

TEST_F(Replace, WhatAKilledReplaceLeftIsNeverWalkedAndGoesOnceItIsStale) {
  put_file(root / "a.txt", "old text\n");
  // What a writer killed during its rename leaves: its temporary, named for its process.
  ASSERT_EQ(in_child([&] { put_file(root / (".a.txt." + std::to_string(::getpid()) + ".1.tmp"), "new text\n"); }), 0);
  auto names = names_in(root.path());
  ASSERT_EQ(names.size(), 2u);
  // A dot sorts before "a", so the temporary comes first.
  const std::string left = names[0];
  // The name above is put together by hand. This check ties it to the real naming rule, without
  // which the expectations below would say nothing about temporaries.
  ASSERT_TRUE(platform::is_temporary_name(left)) << left;
  EXPECT_EQ(file_bytes(root / left), "new text\n");

  EXPECT_THAT(fsops::walk_detail::visit(root.path(), 30000), ElementsAre("a.txt"));
  auto hits = fsops::search(root.path(), "text", false, false, {}, 500, pool);
  ASSERT_TRUE(hits);
  // The temporary contains "text" as well, so a search that looked into it would give two hits.
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].path, "a.txt");

  struct stat made {};
  ASSERT_EQ(::stat((root / left).c_str(), &made), 0);
  // The clock handed to the replace is set relative to the file's own time, so no waiting is
  // needed. At 30 seconds the temporary is spared and at two minutes it is removed; the limit lies
  // in between.
  const auto made_at = std::chrono::system_clock::from_time_t(made.st_mtim.tv_sec);
  // Young, it may still be another instance's on its way: spared, and never edited.
  Replaced fresh = run({.query = "text", .replacement = "words"},
                       {.now = [&] { return made_at + std::chrono::seconds(30); }});
  EXPECT_THAT(fresh.files, ElementsAre("a.txt"));
  EXPECT_EQ(file_bytes(root / left), "new text\n");
  EXPECT_THAT(names_in(root.path()), ElementsAre(left, "a.txt"));

  // The run before turned "old text" into "old words"; this one turns it back while clearing away
  // the stale temporary.
  Replaced stale = run({.query = "words", .replacement = "text"},
                       {.now = [&] { return made_at + std::chrono::minutes(2); }});
  EXPECT_THAT(stale.files, ElementsAre("a.txt"));
  EXPECT_EQ(file_bytes(root / "a.txt"), "old text\n");
  EXPECT_THAT(names_in(root.path()), ElementsAre("a.txt"));
}

// The reply as one text, for a report from a child process.
std::string outcome(const Replaced& r) {
  std::string text = "files:";
  for (const auto& f : r.files) text += " " + f;
  text += "; count: " + std::to_string(r.replacements) + "; failed:";
  for (const auto& f : r.failed) text += " [" + f + "]";
  return text;
}

TEST_F(Replace, ReadOnlyFilesFailAndStayAsTheyWereWhileAFolderThatTakesNoNewFilesIsWrittenInPlace) {
  put_file(root / "a.txt", "old\n");
  put_file(root / "ro.txt", "old\n");
  put_file(root / "locked/f.txt", "old\n");
  ::chmod((root / "ro.txt").c_str(), 0444);
  ::chmod((root / "locked").c_str(), 0555);
  // Permissions do not bind root: the run is made as an unprivileged user.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    // The folder itself changes owner too, as the unprivileged user has to create the temporary
    // for a.txt in it.
    for (const auto& path : {root.path(), root / "a.txt", root / "ro.txt", root / "locked", root / "locked/f.txt"})
      ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  }
  // The child's memory is its own, so its reply has to come back through a pipe.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  int status = in_child([&] {
    ::close(pipe_ends[0]);
    // The order matters: giving up the user id comes last, because changing the groups needs the
    // privileges that this gives up. The exit codes 3 and 4 tell a failed set-up from a failed
    // report.
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    ScanPool serial(0);
    auto replaced = fsops::replace({.root = root.path(), .query = "old", .replacement = "new"}, serial);
    std::string text = replaced ? outcome(*replaced) : replaced.error();
    if (::write(pipe_ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
  });
  ::close(pipe_ends[1]);
  // The parent's writing end is closed by now; while it stayed open, read_all would wait for more
  // and not reach the end.
  platform::Fd reader(pipe_ends[0]);
  ASSERT_EQ(status, 0);
  // The folder would allow a rename over ro.txt, yet the file's own read-only mode is respected.
  // In "locked" it is the reverse: no temporary can be created there, but the file itself is
  // writable and so gets its text in place.
  EXPECT_EQ(reader.read_all().value_or("?"),
            "files: a.txt locked/f.txt; count: 2; failed: [ro.txt: Permission denied (os error 13)]");
  EXPECT_EQ(file_bytes(root / "a.txt"), "new\n");
  EXPECT_EQ(file_bytes(root / "ro.txt"), "old\n");
  EXPECT_EQ(file_bytes(root / "locked/f.txt"), "new\n");
  EXPECT_THAT(names_in(root / "locked"), ElementsAre("f.txt"));
}

}  // namespace
}  // namespace lumra::test
