#include "fsops/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/shell.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using lumra::fsops::walk;
using lumra::test::make_git_repo;
using lumra::test::put_file;
using lumra::test::run_shell;
using lumra::test::TempFolder;
using lumra::test::TempHome;
using testing::UnorderedElementsAre;
using testing::UnorderedElementsAreArray;

class Walk : public testing::Test {
  TempHome home_;
};

TEST_F(Walk, RepositoryListsTrackedAndUntrackedButNotIgnoredFiles) {
  TempFolder root;
  make_git_repo(root.path(), {".gitignore", "src/main.c", "build/kept.txt"});
  put_file(root / ".gitignore", "*.log\nbuild/\n");
  put_file(root / "notes.md", "x");
  put_file(root / "debug.log", "x");
  put_file(root / "build/out.o", "x");
  put_file(root / "node_modules/dep/index.js", "x");

  // git decides here: a tracked file inside "build" stays, untracked node_modules files show.
  EXPECT_THAT(walk(root.path(), 30000),
              UnorderedElementsAre(".gitignore", "src/main.c", "build/kept.txt", "notes.md", "node_modules/dep/index.js"));
}

TEST_F(Walk, TheRepositorysOwnFileSystemMonitorNeverRuns) {
  TempFolder root;
  make_git_repo(root.path(), {"a.txt"});
  const std::string ran = root / "monitor-ran";
  lumra::test::put_script(root / ".git/monitor", "touch " + lumra::test::shell_quote(ran) + "\nexit 1");
  ASSERT_EQ(run_shell("git -C '" + root.path() + "' config core.fsmonitor .git/monitor").status, 0);
  // A plain git in the folder starts it: the fixture is what a hostile folder holds.
  ASSERT_EQ(run_shell("git -C '" + root.path() + "' ls-files >/dev/null").status, 0);
  ASSERT_TRUE(fs::exists(ran));
  fs::remove(ran);

  EXPECT_THAT(walk(root.path(), 30000), UnorderedElementsAre("a.txt"));
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(Walk, SubfolderOfARepositoryListsOnlyItsOwnFilesRelativeToIt) {
  TempFolder root;
  make_git_repo(root.path(), {"top.txt", "pkg/a.txt", "pkg/inner/b.txt"});
  put_file(root / "pkg/new.txt", "x");
  EXPECT_THAT(walk(root / "pkg", 30000), UnorderedElementsAre("a.txt", "inner/b.txt", "new.txt"));
}

TEST_F(Walk, RepositoryWithoutFilesGivesAnEmptyList) {
  TempFolder root;
  make_git_repo(root.path(), {});
  put_file(root / ".git/info/exclude", "*\n");  // everything ignored: git lists nothing
  put_file(root / "ignored.txt", "x");
  EXPECT_THAT(walk(root.path(), 30000), testing::IsEmpty());
}

TEST_F(Walk, GitListIsCutAtTheLimit) {
  TempFolder root;
  make_git_repo(root.path(), {"a", "b", "c", "d"});
  EXPECT_EQ(walk(root.path(), 3).size(), 3u);
}

// An ignore file that is a FIFO holds git's listing until it is stopped for
// going silent; the folder walk then lists the ignored file too.
TEST_F(Walk, ASilentGitListingFallsBackToTheFolderWalk) {
  TempFolder root, beside;
  make_git_repo(root.path(), {"a.txt"});
  put_file(root / "ignored.txt", "x");
  put_file(root / ".git/info/exclude", "ignored.txt\n");
  ASSERT_EQ(::mkfifo((beside / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(run_shell("git -C '" + root.path() + "' config core.excludesFile '" + (beside / "fifo") + "'").status, 0);
  const auto saved = lumra::shell::git_read_limit();
  lumra::shell::set_git_read_limit(std::chrono::milliseconds(500));
  auto listed = walk(root.path(), 30000);
  lumra::shell::set_git_read_limit(saved);
  EXPECT_THAT(listed, UnorderedElementsAre("a.txt", "ignored.txt"));
}

TEST_F(Walk, PlainFolderSkipsTheToolFoldersButNotFilesOfTheirNames) {
  TempFolder root;
  for (const char* folder : {".git", "venv", "dist", ".venv", ".next", "build", "target", ".DS_Store",
                             "__pycache__", "node_modules"}) {
    put_file(root / (std::string(folder) + "/hidden.txt"), "x");
    put_file(root / (std::string("src/") + folder + "/deep.txt"), "x");
    put_file(root / (std::string("files/") + folder), "x");
  }
  put_file(root / "src/main.c", "x");
  put_file(root / "top.txt", "x");

  auto listed = walk(root.path(), 30000);
  std::vector<std::string> expected = {"src/main.c", "top.txt"};
  for (const char* name : {".git", "venv", "dist", ".venv", ".next", "build", "target", ".DS_Store",
                           "__pycache__", "node_modules"})
    expected.push_back(std::string("files/") + name);
  EXPECT_THAT(listed, UnorderedElementsAreArray(expected));
}

TEST_F(Walk, TheProgramsOwnTemporaryFilesAreNotListed) {
  for (bool repository : {false, true}) {
    TempFolder root;
    put_file(root / "a.txt", "x");
    if (repository) make_git_repo(root.path(), {"a.txt"});
    put_file(root / ".a.txt.123.456.tmp", "x");
    put_file(root / "sub/.b.c.7.8.tmp", "x");
    put_file(root / ".a.txt.tmp", "x");  // the user's own
    fs::create_directories(root / "sub/.d.1.2.tmp");
    put_file(root / "sub/.d.1.2.tmp/e.txt", "x");
    EXPECT_THAT(walk(root.path(), 30000), UnorderedElementsAre("a.txt", ".a.txt.tmp", "sub/.d.1.2.tmp/e.txt"))
        << (repository ? "git's list" : "the plain walk");
  }
}

TEST_F(Walk, PlainFolderListsEachSubfolderInPlace) {
  TempFolder root;
  put_file(root / "one/a.txt", "x");
  put_file(root / "one/b.txt", "x");
  put_file(root / "two/c.txt", "x");
  auto listed = walk(root.path(), 30000);
  ASSERT_EQ(listed.size(), 3u);
  // Depth first: the files of one folder are never split by another folder's.
  auto a = std::find(listed.begin(), listed.end(), "one/a.txt");
  auto b = std::find(listed.begin(), listed.end(), "one/b.txt");
  EXPECT_EQ(std::abs(a - b), 1);
}

TEST_F(Walk, LinksAreFollowedButALoopIsNotEnteredAgain) {
  TempFolder root, outside;
  put_file(outside / "lib/util.c", "x");
  fs::create_directory_symlink(outside / "lib", root / "lib");
  fs::create_symlink(root / "gone", root / "dangling");
  fs::create_directories(root / "sub");
  put_file(root / "sub/file.txt", "x");
  fs::create_directory_symlink(root.path(), root / "sub/up");
  fs::create_directory_symlink("..", root / "sub/parent");

  EXPECT_THAT(walk(root.path(), 30000), UnorderedElementsAre("lib/util.c", "dangling", "sub/file.txt"));
}

TEST_F(Walk, UnreadableFolderAddsNothing) {
  if (lumra::test::rerun_unprivileged()) return;
  TempFolder root;
  put_file(root / "closed/secret.txt", "x");
  put_file(root / "open.txt", "x");
  fs::permissions(root / "closed", fs::perms::none);
  EXPECT_THAT(walk(root.path(), 30000), UnorderedElementsAre("open.txt"));
}

TEST_F(Walk, MissingFolderGivesAnEmptyList) {
  TempFolder root;
  EXPECT_THAT(walk(root / "missing", 30000), testing::IsEmpty());
  // A root cut short at a NUL would be another folder: this one.
  put_file(root / "file.txt", "x");
  EXPECT_THAT(walk(root.path() + std::string("\0/elsewhere", 11), 30000), testing::IsEmpty());
}

TEST_F(Walk, InvalidUtf8NamesArriveReplaced) {
  TempFolder root;
  put_file(root / "caf\xE9.txt", "x");
  EXPECT_THAT(walk(root.path(), 30000), UnorderedElementsAre("caf\xEF\xBF\xBD.txt"));
}

TEST_F(Walk, PlainFolderStopsAtTheLimitOf30000) {
  TempFolder root;
  // 40,000 files in 40 folders: exactly 30,000 come back, none twice.
  ASSERT_EQ(run_shell("cd '" + root.path() + "' && for d in $(seq 1 40); do mkdir d$d && "
                      "(cd d$d && seq 1 1000 | sed 's/^/f/' | xargs touch); done").status, 0);
  auto listed = walk(root.path(), 30000);
  EXPECT_EQ(listed.size(), 30000u);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(std::unique(listed.begin(), listed.end()), listed.end());
}

// Folders f1 ... f<levels> beside the root, each holding `fan` links to the next;
// the root holds `fan` links to f1. Walked by path, that is fan^levels paths.
void make_link_fan(const std::string& root, const std::string& beside, int levels, int fan) {
  for (int level = 1; level <= levels; ++level) fs::create_directories(beside + "/f" + std::to_string(level));
  for (int level = 0; level < levels; ++level) {
    std::string folder = level == 0 ? root : beside + "/f" + std::to_string(level);
    for (int link = 0; link < fan; ++link)
      fs::create_directory_symlink(beside + "/f" + std::to_string(level + 1), folder + "/l" + std::to_string(link));
  }
}

TEST_F(Walk, FanOutOfLinksEndsAtTheFolderLimit) {
  TempFolder root, beside;
  make_link_fan(root.path(), beside.path(), 15, 4);
  // 4^15 paths and no file: only the limit on folders entered ends the walk.
  EXPECT_THAT(lumra::fsops::walk_detail::visit(root.path(), 30000), testing::IsEmpty());

  // Each linked folder's files still appear under every link's path.
  TempFolder small, small_beside;
  make_link_fan(small.path(), small_beside.path(), 2, 2);
  put_file(small_beside / "f2/leaf", "x");
  EXPECT_THAT(walk(small.path(), 30000), UnorderedElementsAre("l0/l0/leaf", "l0/l1/leaf", "l1/l0/leaf", "l1/l1/leaf"));
}

TEST_F(Walk, VirtualFileSystemsAreNotEntered) {
  TempFolder root;
  fs::create_directory_symlink("/proc", root / "proc");
  fs::create_directory_symlink("/sys", root / "sys");
  put_file(root / "real.txt", "x");
  EXPECT_THAT(walk(root.path(), 30000), UnorderedElementsAre("real.txt"));
}

TEST_F(Walk, DeepFoldersWithSeveralSubfoldersAreAllReached) {
  // Forty levels, each holding the next (made first, so listed first where the
  // system keeps creation order) and two more folders with a file: the walk keeps
  // only a few folders open, so it has to find its way back up by name.
  TempFolder root;
  std::vector<std::string> levels{""};
  for (int depth = 1; depth <= 40; ++depth) levels.push_back(levels.back() + "n" + std::to_string(depth) + "/");
  fs::create_directories(root / levels.back());
  std::vector<std::string> expected;
  for (const auto& level : levels)
    for (const char* leaf : {"x/f", "y/f"}) {
      put_file(root / (level + leaf), "x");
      expected.push_back(level + leaf);
    }
  EXPECT_THAT(walk(root.path(), 30000), UnorderedElementsAreArray(expected));
}

TEST_F(Walk, DeepNestingNeedsNeitherStackNorDescriptorsPerLevel) {
  TempFolder root;
  lumra::platform::Fd deepest = lumra::test::make_nested_folders(root.path(), 3000);
  lumra::platform::Fd file(::openat(deepest.get(), "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  deepest.close();
  file.close();
  std::string expected;
  for (int level = 0; level < 3000; ++level) expected += "d/";
  std::vector<std::string> listed;
  lumra::test::run_with_little_room([&] { listed = lumra::fsops::walk_detail::visit(root.path(), 30000); });
  EXPECT_THAT(listed, testing::ElementsAre(expected + "bottom.txt"));
}

}  // namespace
