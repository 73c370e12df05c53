/*
 * Exercises the file operations on real files: path handling, listing, reading, writing, creating
 * and renaming. The tests that need a disk build a folder or a small file system of their own, act
 * through functions such as write_file, then look at the result with the standard library, stat or
 * file_bytes, so that a wrong return value and a wrong state on disk both show. Failures are
 * compared as whole texts, including which path is named, since a parent and the path asked for
 * can both be at fault. The replacement tests go one level lower, to platform::replace_file, where
 * the mode, the temporary name and the clock can be set.
 */
#include "fsops/fsops.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

#include "fsops/paths.hpp"
#include "platform/files.hpp"
#include "platform/path_parts.hpp"
#include "support/small_disk.hpp"
#include "support/temp_folder.hpp"
#include "support/unprivileged.hpp"

namespace lumra::fsops {
namespace {

using platform::as_operand;
using platform::file_name;
using platform::parent;
using platform::rebuild;
using test::file_bytes;
using test::put_file;
using test::TempFolder;
namespace fs = std::filesystem;

// A space follows each name, the last one too, so the expected strings below end in a space and an
// empty list gives "".
std::string names(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& entry : entries) out += entry.name + " ";
  return out;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. stat follows
// links, so for a link this is the mode of its target.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(Paths, PagePathReplacesEachMaximalIllFormedSubpart) {
  EXPECT_EQ(page_path("/plain/ü"), "/plain/ü");
  // C3 opens a two-byte sequence, but "(" cannot continue it. Only C3 is replaced, and the "("
  // must survive.
  EXPECT_EQ(page_path("a\xC3(b"), "a\uFFFD(b");
  EXPECT_EQ(page_path("\xF0\x9F\x98/x"), "\uFFFD/x");         // one truncated sequence
  EXPECT_EQ(page_path("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate, byte by byte
  // Neither FF nor FE can begin a sequence, so each byte gets a replacement character of its own.
  EXPECT_EQ(page_path("\xFF\xFE"), "\uFFFD\uFFFD");
}

TEST(Paths, PartsOfAPath) {
  // An absent part and an empty one differ: "a" has the parent "", while "/" has no parent at all.
  struct Case {
    std::string_view path, rebuilt;
    std::optional<std::string_view> name, parent;
  };
  // Rebuilding "/a//b/./c/" drops the doubled slash, the inner "." and the slash at the end, but a
  // "." in front stays, as in "./a". The parent is cut from the text as given, which is why it
  // still reads "/a//b". A ".." is kept and gives no name, because behind a link it need not lead
  // back to the folder written before it.
  const Case cases[] = {
      {"/", "/", std::nullopt, std::nullopt},
      {"//", "/", std::nullopt, std::nullopt},
      {".", ".", std::nullopt, ""},
      {"a", "a", "a", ""},
      {"./a", "./a", "a", "."},
      {"/a//b/./c/", "/a/b/c", "c", "/a//b"},
      {"/a/b/..", "/a/b/..", std::nullopt, "/a/b"},
      {"/x", "/x", "x", "/"},
      {"", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rebuild(c.path), c.rebuilt) << c.path;
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
    EXPECT_EQ(parent(c.path), c.parent) << c.path;
  }
  // A program given "-rf" would take it for options; "./-rf" names the same file and cannot be
  // mistaken. An absolute path starts with a slash already and stays as it is.
  EXPECT_EQ(as_operand("-rf"), "./-rf");
  EXPECT_EQ(as_operand("/-rf"), "/-rf");
}

TEST(Resolve, Cases) {
  TempFolder temp;
  fs::create_directories(temp / "real/sub");
  fs::create_directory_symlink(temp / "real", temp / "link");
  put_file(temp / "real/file.txt", "x");
  fs::create_symlink(temp / "real/file.txt", temp / "real/file-link");
  // The expected path is where the thing really is, while the name mostly follows what was given:
  // "link" resolves to "real" but is still called "link".
  struct Case {
    std::string given, path, name;
    bool is_dir;
  };
  const std::string cwd = fs::current_path().string();
  // Links to folders are followed, but a link to a file as the last part stays itself, so
  // "link/file-link" ends in "real/file-link" and not in "file.txt". Where the given path ends in
  // "..", the name comes from the resolved folder. What does not exist is only tidied:
  // "missing//./deeper/x.txt/" becomes "missing/deeper/x.txt", and a relative path that leads
  // nowhere stays relative. The rows with links hold only while the temporary folder's own path
  // contains none.
  const Case cases[] = {
      {"/", "/", "/", true},
      {"//", "/", "/", true},
      {".", cwd, fs::path(cwd).filename().string(), true},
      {temp / "link", temp / "real", "link", true},
      {temp / "link/", temp / "real", "link", true},
      {temp / "link/new.txt", temp / "real/new.txt", "new.txt", false},
      {temp / "link/file-link", temp / "real/file-link", "file-link", false},
      {temp / "link//./sub/..", temp / "real", "real", true},
      {temp / "missing//./deeper/x.txt/", temp / "missing/deeper/x.txt", "x.txt", false},
      {"rel//./a/", "rel/a", "a", false},
  };
  for (const auto& c : cases) {
    Resolved got = resolve(c.given);
    EXPECT_EQ(got.path, c.path) << c.given;
    EXPECT_EQ(got.name, c.name) << c.given;
    EXPECT_EQ(got.is_dir, c.is_dir) << c.given;
  }
  EXPECT_EQ(canonical(temp / "link/sub"), temp / "real/sub");
  // Unlike resolve, canonical has no answer for a path that does not exist.
  EXPECT_EQ(canonical(temp / "nothing"), std::nullopt);
}

TEST(List, OrderAndFields) {
  TempFolder temp;
  put_file(temp / "README.md", "12345");
  put_file(temp / "c.txt", "");
  put_file(temp / "B.txt", "");
  put_file(temp / "a.txt", "");
  put_file(temp / ".hidden", "");
  put_file(temp / "Zeta/.git", "gitdir: elsewhere");  // a worktree's .git file
  fs::create_directories(temp / "src");
  fs::create_directories(temp / ".git/objects");
  fs::create_directory_symlink(temp / "src", temp / "to-src");
  fs::create_symlink(temp / "gone", temp / "dangling");
  auto listed = list_dir(temp.path());
  ASSERT_TRUE(listed) << listed.error();
  // Folders come first, a link to a folder among them, then the rest with the dangling link; each
  // group is ordered without regard to case. By plain bytes "Zeta" would stand before "src" and
  // "README.md" before "a.txt". The ".git" folder is left out.
  EXPECT_EQ(names(*listed), "src to-src Zeta .hidden a.txt B.txt c.txt dangling README.md ");
  // An absent name gives an empty Entry, so the checks that follow can go on without reading past
  // the list.
  auto find = [&](std::string_view name) {
    for (const auto& entry : *listed)
      if (entry.name == name) return entry;
    return Entry{};
  };
  Entry link = find("to-src");
  EXPECT_EQ(link.path, temp / "to-src");
  EXPECT_TRUE(link.is_dir);
  EXPECT_TRUE(link.is_symlink);
  EXPECT_EQ(link.size, (temp / "src").size());  // the link's own size: its target's text
  Entry dangling = find("dangling");
  EXPECT_FALSE(dangling.is_dir);
  EXPECT_TRUE(dangling.is_symlink);
  EXPECT_EQ(find("README.md").size, 5u);
  EXPECT_FALSE(find("README.md").is_symlink);

  auto nested = list_dir(temp / "Zeta");
  ASSERT_TRUE(nested);
  // The only thing in "Zeta" is its ".git" file, so this shows that the name is left out for a
  // file as well as for a folder.
  EXPECT_TRUE(nested->empty());
  auto slash = list_dir(temp.path() + "/");
  ASSERT_TRUE(slash);
  // The slash at the end of the given folder must not be doubled in the entries' paths.
  EXPECT_EQ(slash->front().path, temp / "src");
}

TEST(List, UnicodeLowerCaseOrderAndErrors) {
  TempFolder temp;
  for (const char* name : {"\xC3\x89t\xC3\xA9", "zoo", "Apple", "apple-pie", "\xCE\xA3igma", "bad\xFFname"})
    put_file(temp / name, "");
  auto listed = list_dir(temp.path());
  ASSERT_TRUE(listed);
  // é (C3 A9) and σ (CF 83) sort after ASCII; the ill-formed name is shown replaced.
  EXPECT_EQ(names(*listed), "Apple apple-pie bad\uFFFDname zoo \xC3\x89t\xC3\xA9 \xCE\xA3igma ");
  // Names equal in lower case keep the order the system gives them.
  for (const char* name : {"same", "SAME", "Same", "sAmE"}) put_file(temp / (std::string("case/") + name), "");
  // Four names with the same sort key must come out as the folder yields them, which only a stable
  // sort ensures. The check relies on two reads of an unchanged folder giving one order.
  std::string system_order;
  for (const auto& entry : fs::directory_iterator(temp / "case")) system_order += entry.path().filename().string() + " ";
  EXPECT_EQ(names(*list_dir(temp / "case")), system_order);
  EXPECT_EQ(list_dir(temp / "none").error(), temp / "none" + ": No such file or directory (os error 2)");
  EXPECT_EQ(list_dir(temp / "zoo").error(), temp / "zoo" + ": Not a directory (os error 20)");
}

TEST(Read, SizeLimitBinaryAndLatin1) {
  TempFolder temp;
  // The limit is inclusive: a file of exactly read_limit bytes is read whole, and one byte more is
  // refused.
  std::string at_limit(read_limit, 'a');
  put_file(temp / "limit.txt", at_limit);
  auto read = read_file(temp / "limit.txt");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->content.size(), read_limit);
  EXPECT_FALSE(read->binary);
  at_limit += 'a';
  put_file(temp / "over.txt", at_limit);
  EXPECT_EQ(read_file(temp / "over.txt").error(), temp / "over.txt" + " is larger than 24 MB");

  std::string text(9000, 'x');
  // The search for a NUL covers the first 8192 bytes, offsets 0 to 8191. A NUL at 8191 is the last
  // one that makes the file binary; at 8192 it goes unnoticed and comes back as part of the
  // content.
  text[8191] = '\0';
  put_file(temp / "nul-8191", text);
  text[8191] = 'x';
  text[8192] = '\0';
  put_file(temp / "nul-8192", text);
  EXPECT_TRUE(read_file(temp / "nul-8191")->binary);
  auto late_nul = read_file(temp / "nul-8192");
  EXPECT_FALSE(late_nul->binary);
  EXPECT_EQ(late_nul->content, text);

  // E9 followed by a space is not valid UTF-8, so the file counts as binary without holding a NUL.
  // Its content is withheld, but the size of 10 bytes is still reported.
  put_file(temp / "latin1.txt", "caf\xE9 cr\xE8me");
  auto latin1 = read_file(temp / "latin1.txt");
  EXPECT_TRUE(latin1->binary);
  EXPECT_EQ(latin1->content, "");
  EXPECT_EQ(latin1->size, 10u);
}

TEST(Read, OnlyRegularFiles) {
  TempFolder temp;
  // Opening a FIFO for reading waits until a writer comes, and none does here, so a read that
  // opened it plainly would hang the test. /dev/zero would open at once but never end.
  ASSERT_EQ(mkfifo((temp / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_file(temp / "fifo").error(), temp / "fifo" + " is not a regular file");
  EXPECT_EQ(read_file("/dev/zero").error(), "/dev/zero is not a regular file");
  EXPECT_EQ(read_file(temp.path()).error(), temp.path() + ": Is a directory (os error 21)");
  EXPECT_EQ(read_file(temp / "none").error(), temp / "none" + ": No such file or directory (os error 2)");
  put_file(temp / "real.txt", "through");
  fs::create_symlink(temp / "real.txt", temp / "link.txt");
  // The check for a regular file applies to the target of a link, not to the link.
  EXPECT_EQ(read_file(temp / "link.txt")->content, "through");
}

TEST(Write, MakesFoldersAndReplacesWholeKeepingModeAndLinks) {
  TempFolder temp;
  // Neither "new" nor "deeper" exists, so the write has to make both folders first.
  ASSERT_TRUE(write_file(temp / "new/deeper/f.txt", "one"));
  EXPECT_EQ(file_bytes(temp / "new/deeper/f.txt"), "one");

  put_file(temp / "kept.sh", "old old old");
  // A replaced file is a new file, so its mode has to be carried over; 0750 is no usual default
  // and shows that it was.
  chmod((temp / "kept.sh").c_str(), 0750);
  ASSERT_TRUE(write_file(temp / "kept.sh", "new"));
  EXPECT_EQ(file_bytes(temp / "kept.sh"), "new");
  EXPECT_EQ(mode_of(temp / "kept.sh"), 0750u);

  // The link is relative, so it must be read from the link's own folder. Renaming a new file over
  // "alias" would turn the link into a regular file and leave "kept.sh" with the old text.
  fs::create_symlink("kept.sh", temp / "alias");
  ASSERT_TRUE(write_file(temp / "alias", "through the link"));
  EXPECT_TRUE(fs::is_symlink(temp / "alias"));
  EXPECT_EQ(file_bytes(temp / "kept.sh"), "through the link");
  // Writing through a link whose target is missing makes the target and keeps the link.
  fs::create_symlink("made-by-link.txt", temp / "dangling");
  ASSERT_TRUE(write_file(temp / "dangling", "created"));
  EXPECT_EQ(file_bytes(temp / "made-by-link.txt"), "created");

  // Nothing but what we wrote is left in the folder.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp.path())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"alias", "dangling", "kept.sh", "made-by-link.txt", "new"}));

  put_file(temp / "plain", "");
  // Making the parent folder fails before the file itself is tried, so the error names "plain" and
  // not "plain/x.txt".
  EXPECT_EQ(write_file(temp / "plain/x.txt", "").error(), temp / "plain" + ": File exists (os error 17)");
  EXPECT_EQ(write_file(temp.path(), "").error(), temp.path() + ": Is a directory (os error 21)");
}

TEST(Write, ReadersNeverSeeAHalfWrittenFile) {
  TempFolder temp;
  // Each text is 4 MiB of a single letter. At that size a write in place would take long enough to
  // be caught halfway, and a mixed or short result is easy to tell from either text.
  const std::string a(4 << 20, 'a'), b(4 << 20, 'b');
  ASSERT_TRUE(write_file(temp / "f", a));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) (void)write_file(temp / "f", i % 2 ? a : b);
    done = true;
  });
  // A reader that opened the file before a rename keeps the old one to its end, so each pass must
  // see a whole text, whichever of the two it is.
  while (!done) {
    std::string seen = file_bytes(temp / "f");
    ASSERT_TRUE(seen == a || seen == b) << seen.size();
  }
  writer.join();
}

TEST(Write, ReplacementWithAFixedOrAnUnnamedTemporaryFile) {
  TempFolder temp;
  put_file(temp / "settings.json", "{}");
  chmod((temp / "settings.json").c_str(), 0644);
  // The file starts as 0644, and write_file would keep that. With an exact mode set, the
  // replacement must end as 0600 instead.
  platform::Replacement fixed;
  fixed.mode = 0600;
  fixed.exact_mode = 0600;
  fixed.temp_name = "settings.json.tmp";
  ASSERT_TRUE(platform::replace_file(temp / "settings.json", "{\"a\":1}", fixed));
  EXPECT_EQ(file_bytes(temp / "settings.json"), "{\"a\":1}");
  EXPECT_EQ(mode_of(temp / "settings.json"), 0600u);
  EXPECT_FALSE(fs::exists(temp / "settings.json.tmp"));

  platform::Replacement unnamed;
  unnamed.exact_mode = 0640;
  ASSERT_TRUE(platform::replace_file(temp / "fresh", "x", unnamed));
  EXPECT_EQ(mode_of(temp / "fresh"), 0640u);
  // The two entries are "settings.json" and "fresh", so the temporary file is gone whether its
  // name was given or chosen.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 2);
  // At this level the error is the bare errno, and missing folders are not made, unlike with
  // write_file.
  EXPECT_EQ(platform::replace_file(temp / "no/folder/f", "x", unnamed).error(), ENOENT);
}

// A process id that no process holds: a child that has ended and been reaped.
pid_t ended_process() {
  pid_t child = fork();
  // _exit ends the child without running the exit handlers or flushing the buffers it copied from
  // the test process.
  if (child == 0) _exit(0);
  // Until it is waited for, an ended child still holds its process id and would count as existing.
  waitpid(child, nullptr, 0);
  return child;
}

TEST(Write, TemporariesKilledWritersLeftGoWithTheNextReplacementOfTheirFile) {
  TempFolder temp;
  put_file(temp / "f.txt", "old");
  const std::string gone = std::to_string(ended_process()), running = std::to_string(getpid());
  struct Case {
    std::string name;
    bool removed;
    bool folder = false;
  };
  // A temporary is named after its file, then its writer's process id, then a number:
  // ".f.txt.<pid>.<number>.tmp". It goes only if the file matches, both parts are numeric, the
  // process has ended and it is not a folder.
  const Case cases[] = {
      {".f.txt." + gone + ".1.tmp", true},
      {".f.txt." + running + ".2.tmp", false},  // its writer may still rename it
      {".g.txt." + gone + ".3.tmp", false},     // another file's
      {".f.txt." + gone + ".x.tmp", false},     // no name of ours
      {".f.txt." + gone + ".4.tmp", false, true},
  };
  for (const auto& c : cases) {
    if (c.folder) fs::create_directory(temp / c.name);
    else put_file(temp / c.name, "left");
  }
  platform::Replacement how;
  // The leftovers were made a moment ago, so the clock handed to the replacement runs two minutes
  // ahead, which puts them past the minimum age of a minute.
  const auto later = std::chrono::system_clock::now() + std::chrono::minutes(2);
  how.now = [&] { return later; };
  ASSERT_TRUE(platform::replace_file(temp / "f.txt", "new", how));
  EXPECT_EQ(file_bytes(temp / "f.txt"), "new");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(temp / c.name), !c.removed) << c.name;

  // Younger than a minute it may be a write of another instance on its way.
  const std::string young = ".f.txt." + gone + ".5.tmp";
  put_file(temp / young, "left");
  // Measured by the shifted clock, this file is 30 seconds old. Its writer has ended and its name
  // fits, so its age alone must save it.
  const timespec half_a_minute_before[2] = {{std::chrono::system_clock::to_time_t(later) - 30, 0},
                                            {std::chrono::system_clock::to_time_t(later) - 30, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (temp / young).c_str(), half_a_minute_before, 0), 0);
  ASSERT_TRUE(platform::replace_file(temp / "f.txt", "newer", how));
  EXPECT_TRUE(fs::exists(temp / young));
}

TEST(Write, TemporaryNames) {
  // Read from the right, a name of ours has ".tmp", a number, another number, then a file name
  // that is not empty behind a leading dot. So ".a.1.2.tmp" belongs to "a", while "..123.456.tmp"
  // has no file name and ".a.txt..456.tmp" lacks its first number.
  const std::pair<std::string, bool> cases[] = {
      {".a.txt.123.456.tmp", true}, {".a.1.2.tmp", true},       {".a.txt.tmp", false},
      {"a.txt.123.456.tmp", false}, {".a.txt.123.4x.tmp", false}, {".a.txt..456.tmp", false},
      {"..123.456.tmp", false},     {".a.txt.123.456.tmp~", false}, {"settings.json.tmp", false},
  };
  for (const auto& [name, ours] : cases) EXPECT_EQ(platform::is_temporary_name(name), ours) << name;
}

TEST(Write, ALongNameIsWrittenAndReplaced) {
  TempFolder temp;
  // Common file systems allow 255 bytes in a name. The usual temporary name would add at least 9
  // to these 250: two dots, two digits, a dot between them and ".tmp". It does not fit, yet the
  // write must succeed and leave nothing beside the file.
  const std::string name(250, 'n');
  ASSERT_TRUE(write_file(temp / name, "one"));
  ASSERT_TRUE(write_file(temp / name, "two"));
  EXPECT_EQ(file_bytes(temp / name), "two");
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

TEST(Write, OnlyRegularFilesAndNothingThatBlocks) {
  TempFolder temp;
  // Opening a FIFO for writing waits for a reader, so the refusal must come without a plain open.
  ASSERT_EQ(mkfifo((temp / "fifo").c_str(), 0600), 0);
  fs::create_symlink(temp / "fifo", temp / "link-to-fifo");
  fs::create_directories(temp / "folder");
  // The error names the path as it was given, so the link is named and not the FIFO behind it. A
  // slash at the end asks for a folder, which is refused even where nothing exists yet.
  const std::pair<std::string, std::string> cases[] = {
      {temp / "fifo", temp / "fifo" + " is not a regular file"},
      {temp / "link-to-fifo", temp / "link-to-fifo" + " is not a regular file"},
      {"/dev/null", "/dev/null is not a regular file"},
      {temp / "folder", temp / "folder" + ": Is a directory (os error 21)"},
      {temp / "folder/", temp / "folder/" + ": Is a directory (os error 21)"},
      {temp / "new-folder/", temp / "new-folder/" + ": Is a directory (os error 21)"},
  };
  for (const auto& [path, error] : cases) EXPECT_EQ(write_file(path, "x").error(), error) << path;
  // The refusal has to come before any parent folders are made, or "new-folder" would be left
  // behind.
  EXPECT_FALSE(fs::exists(temp / "new-folder"));
}

TEST(Write, FileWithSeveralNamesIsWrittenInPlace) {
  TempFolder temp;
  put_file(temp / "one", "old");
  // A rename over "two" would give that name a new file and leave "one" with the old text, so a
  // file with several names has to be written in place.
  fs::create_hard_link(temp / "one", temp / "two");
  struct stat before {};
  ASSERT_EQ(stat((temp / "one").c_str(), &before), 0);
  // Longer, shorter, empty: what was there before goes.
  for (std::string text : {"new text", "new", ""}) {
    // The write goes through one name and the read through the other. "new" after "new text" also
    // shows that the file is cut to its new length.
    ASSERT_TRUE(write_file(temp / "two", text));
    EXPECT_EQ(file_bytes(temp / "one"), text);
  }
  struct stat after {};
  ASSERT_EQ(stat((temp / "one").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
}

TEST(Write, AFullDiskLeavesTheOldTextWhole) {
  // Both texts fit the 65536 bytes of the disk alone, but not together: 40000 + 50000 = 90000.
  // Written in place, the new text still needs about 10000 bytes more than the old one holds.
  const std::string old_text(40000, 'o'), new_text(50000, 'n');
  for (bool second_name : {true, false}) {
    SCOPED_TRACE(second_name ? "written in place" : "through a temporary file");
    test::SmallDisk disk(64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
    put_file(disk / "f.txt", old_text);
    if (second_name) fs::create_hard_link(disk / "f.txt", disk / "link.txt");
    disk.fill();
    // In place, the room has to be secured before the first old byte is overwritten, because there
    // is no second copy to go back to.
    EXPECT_EQ(write_file(disk / "f.txt", new_text).error(), disk / "f.txt" + ": No space left on device (os error 28)");
    EXPECT_TRUE(file_bytes(disk / "f.txt") == old_text);
    // The entries are "f.txt" and "filler", plus "link.txt" in the first round; one more would be
    // a temporary left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(disk / ""), fs::directory_iterator()), second_name ? 3 : 2);

    // With room again a text goes in whole (a shorter one: beside the old, as a temporary needs).
    fs::remove(disk / "filler");
    // Old and new together take 60000 bytes, which fits the 65536 of the disk once the filler is
    // gone.
    const std::string shorter(20000, 's');
    ASSERT_TRUE(write_file(disk / "f.txt", shorter));
    EXPECT_TRUE(file_bytes(disk / "f.txt") == shorter);
  }
}

TEST(Write, FolderNotWritableFallsBackToWritingInPlace) {
  // Root may write into a folder whatever its mode says, so under root the fallback would not be
  // reached.
  if (lumra::test::rerun_unprivileged()) return;
  TempFolder temp;
  put_file(temp / "locked/f.txt", "old");
  // With 0555 no entry can be added to the folder or renamed in it, which rules out a temporary
  // file. "f.txt" itself can still be opened for writing.
  chmod((temp / "locked").c_str(), 0555);
  ASSERT_TRUE(write_file(temp / "locked/f.txt", "new"));
  EXPECT_EQ(file_bytes(temp / "locked/f.txt"), "new");
}

TEST(Create, ExclusiveWithTheTextsOfEachFailure) {
  TempFolder temp;
  ASSERT_TRUE(create(temp / "a/b/new.txt", false));
  EXPECT_EQ(file_bytes(temp / "a/b/new.txt"), "");
  ASSERT_TRUE(create(temp / "x/y/folder", true));
  EXPECT_TRUE(fs::is_directory(temp / "x/y/folder"));

  put_file(temp / "has.txt", "content");
  EXPECT_EQ(create(temp / "has.txt", false).error(), temp / "has.txt" + " already exists");
  EXPECT_EQ(create(temp / "has.txt", true).error(), temp / "has.txt" + " already exists");
  EXPECT_EQ(create(temp / "x", false).error(), temp / "x" + " already exists");
  EXPECT_EQ(file_bytes(temp / "has.txt"), "content");

  // Asking whether the path exists follows the link and says no. Creating must still refuse, and
  // must not make the link's target.
  fs::create_symlink(temp / "target-of-link", temp / "dangling");
  EXPECT_EQ(create(temp / "dangling", false).error(), temp / "dangling" + " already exists");
  EXPECT_FALSE(fs::exists(temp / "target-of-link"));

  // For a file the parent folders are made first, so the error names "has.txt", which is in the
  // way. For a folder the error names the path asked for, however deep the obstacle lies.
  EXPECT_EQ(create(temp / "has.txt/inner", false).error(), temp / "has.txt" + ": File exists (os error 17)");
  EXPECT_EQ(create(temp / "has.txt/inner", true).error(), temp / "has.txt/inner" + ": Not a directory (os error 20)");
  EXPECT_EQ(create(temp / "has.txt/a/b", true).error(), temp / "has.txt/a/b" + ": Not a directory (os error 20)");
}

TEST(Rename, NeverReplacesExceptForACaseChange) {
  TempFolder temp;
  put_file(temp / "one/a.txt", "a");
  fs::create_directories(temp / "two");
  ASSERT_TRUE(rename(temp / "one/a.txt", temp / "two/moved.txt"));
  EXPECT_EQ(file_bytes(temp / "two/moved.txt"), "a");

  put_file(temp / "two/other.txt", "other");
  EXPECT_EQ(rename(temp / "two/moved.txt", temp / "two/other.txt").error(), temp / "two/other.txt" + " already exists");
  EXPECT_EQ(rename(temp / "two/moved.txt", temp / "one").error(), temp / "one" + " already exists");
  // The system's rename of a file onto itself succeeds and does nothing; here it counts as a name
  // already taken.
  EXPECT_EQ(rename(temp / "two/moved.txt", temp / "two/moved.txt").error(),
            temp / "two/moved.txt" + " already exists");
  // A dangling link occupies its name too. The system's rename would silently replace it.
  fs::create_symlink(temp / "nowhere", temp / "two/dangling");
  EXPECT_EQ(rename(temp / "two/moved.txt", temp / "two/dangling").error(), temp / "two/dangling" + " already exists");
  EXPECT_TRUE(fs::is_symlink(temp / "two/dangling"));
  EXPECT_EQ(file_bytes(temp / "two/moved.txt"), "a");
  EXPECT_EQ(rename(temp / "missing", temp / "two/new").error(),
            temp / "missing" + ": No such file or directory (os error 2)");

  // A case-only change where the file system keeps both names apart.
  put_file(temp / "case/readme", "lower");
  put_file(temp / "case/README", "upper");
  // These differ only in case but are two files, so the exception for a case change must not
  // apply, or "upper" would be lost.
  EXPECT_EQ(rename(temp / "case/readme", temp / "case/README").error(), temp / "case/README" + " already exists");
  fs::remove(temp / "case/README");
  ASSERT_TRUE(rename(temp / "case/readme", temp / "case/README"));
  EXPECT_EQ(file_bytes(temp / "case/README"), "lower");
}

TEST(Rename, CaseChangeRule) {
  TempFolder temp;
  put_file(temp / "d/readme.md", "");
  put_file(temp / "d/both", "");
  put_file(temp / "d/BOTH", "");
  put_file(temp / "d/\xCE\xA3\xCE\xA3", "");
  EXPECT_TRUE(is_case_change(temp / "d/readme.md", temp / "d/README.md"));
  EXPECT_TRUE(is_case_change(temp / "d/readme.md", temp / "d/./README.md"));
  // A capital sigma becomes ς at the end of a word and σ elsewhere, so the lower case of ΣΣ is σς.
  // Lowering letter by letter would give σσ and miss the match.
  EXPECT_TRUE(is_case_change(temp / "d/\xCE\xA3\xCE\xA3", temp / "d/\xCF\x83\xCF\x82"));  // ΣΣ and σς
  EXPECT_FALSE(is_case_change(temp / "d/readme.md", temp / "d/readme.md"));
  // The names differ only in case, but the folders differ, so this is a move. The "d/./" row above
  // shows that the folders are not compared as plain text.
  EXPECT_FALSE(is_case_change(temp / "d/readme.md", temp / "e/README.md"));
  EXPECT_FALSE(is_case_change(temp / "d/readme.md", temp / "d/README.txt"));
  EXPECT_FALSE(is_case_change(temp / "d/both", temp / "d/BOTH"));  // the new name is really there
  EXPECT_FALSE(is_case_change(temp / "none/a", temp / "none/A"));  // folder cannot be listed
}

TEST(Rename, AcrossFileSystemsGivesTheSystemText) {
  TempFolder temp;
  struct stat here {}, shm {};
  // The error under test arises only between two file systems, so the device numbers must differ
  // and the second one must be writable.
  if (stat(temp.path().c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
      access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second file system";
  put_file(temp / "f", "x");
  std::string away = "/dev/shm/lumra-files-" + std::to_string(getpid());
  // There is no fallback to copying and deleting: the error is passed on and names the source.
  EXPECT_EQ(rename(temp / "f", away).error(), temp / "f" + ": Invalid cross-device link (os error 18)");
  fs::remove(away);
}

}  // namespace
}  // namespace lumra::fsops
