#include "fsops/walk.hpp"

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/watch_support.hpp"

namespace {

namespace fs = std::filesystem;
using lumra::fsops::walk;
using lumra::test::watch_git_repo;
using lumra::test::watch_sh;
using lumra::test::watch_write;
using lumra::test::WatchFolder;
using lumra::test::WatchGitHome;
using testing::UnorderedElementsAre;
using testing::UnorderedElementsAreArray;

class Walk : public testing::Test {
  WatchGitHome home_;
};

TEST_F(Walk, RepositoryListsTrackedAndUntrackedButNotIgnoredFiles) {
  WatchFolder root;
  watch_git_repo(root.path(), {".gitignore", "src/main.c", "build/kept.txt"});
  watch_write(root / ".gitignore", "*.log\nbuild/\n");
  watch_write(root / "notes.md");
  watch_write(root / "debug.log");
  watch_write(root / "build/out.o");
  watch_write(root / "node_modules/dep/index.js");

  // git decides here: a tracked file inside "build" stays, untracked node_modules files show.
  EXPECT_THAT(walk(root.path(), 30000),
              UnorderedElementsAre(".gitignore", "src/main.c", "build/kept.txt", "notes.md", "node_modules/dep/index.js"));
}

TEST_F(Walk, SubfolderOfARepositoryListsOnlyItsOwnFilesRelativeToIt) {
  WatchFolder root;
  watch_git_repo(root.path(), {"top.txt", "pkg/a.txt", "pkg/inner/b.txt"});
  watch_write(root / "pkg/new.txt");
  EXPECT_THAT(walk(root / "pkg", 30000), UnorderedElementsAre("a.txt", "inner/b.txt", "new.txt"));
}

TEST_F(Walk, RepositoryWithoutFilesGivesAnEmptyList) {
  WatchFolder root;
  watch_git_repo(root.path(), {});
  watch_write(root / ".git/info/exclude", "*\n");  // everything ignored: git lists nothing
  watch_write(root / "ignored.txt");
  EXPECT_THAT(walk(root.path(), 30000), testing::IsEmpty());
}

TEST_F(Walk, GitListIsCutAtTheLimit) {
  WatchFolder root;
  watch_git_repo(root.path(), {"a", "b", "c", "d"});
  EXPECT_EQ(walk(root.path(), 3).size(), 3u);
}

TEST_F(Walk, PlainFolderSkipsTheToolFoldersButNotFilesOfTheirNames) {
  WatchFolder root;
  for (const char* folder : {".git", "venv", "dist", ".venv", ".next", "build", "target", ".DS_Store",
                             "__pycache__", "node_modules"}) {
    watch_write(root / (std::string(folder) + "/hidden.txt"));
    watch_write(root / (std::string("src/") + folder + "/deep.txt"));
    watch_write(root / (std::string("files/") + folder));
  }
  watch_write(root / "src/main.c");
  watch_write(root / "top.txt");

  auto listed = walk(root.path(), 30000);
  std::vector<std::string> expected = {"src/main.c", "top.txt"};
  for (const char* name : {".git", "venv", "dist", ".venv", ".next", "build", "target", ".DS_Store",
                           "__pycache__", "node_modules"})
    expected.push_back(std::string("files/") + name);
  EXPECT_THAT(listed, UnorderedElementsAreArray(expected));
}

TEST_F(Walk, PlainFolderListsEachSubfolderInPlace) {
  WatchFolder root;
  watch_write(root / "one/a.txt");
  watch_write(root / "one/b.txt");
  watch_write(root / "two/c.txt");
  auto listed = walk(root.path(), 30000);
  ASSERT_EQ(listed.size(), 3u);
  // Depth first: the files of one folder are never split by another folder's.
  auto a = std::find(listed.begin(), listed.end(), "one/a.txt");
  auto b = std::find(listed.begin(), listed.end(), "one/b.txt");
  EXPECT_EQ(std::abs(a - b), 1);
}

TEST_F(Walk, LinksAreFollowedButALoopIsNotEnteredAgain) {
  WatchFolder root, outside;
  watch_write(outside / "lib/util.c");
  fs::create_directory_symlink(outside / "lib", root / "lib");
  fs::create_symlink(root / "gone", root / "dangling");
  fs::create_directories(root / "sub");
  watch_write(root / "sub/file.txt");
  fs::create_directory_symlink(root.path(), root / "sub/up");
  fs::create_directory_symlink("..", root / "sub/parent");

  EXPECT_THAT(walk(root.path(), 30000), UnorderedElementsAre("lib/util.c", "dangling", "sub/file.txt"));
}

TEST_F(Walk, UnreadableFolderAddsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  WatchFolder root;
  watch_write(root / "closed/secret.txt");
  watch_write(root / "open.txt");
  fs::permissions(root / "closed", fs::perms::none);
  EXPECT_THAT(walk(root.path(), 30000), UnorderedElementsAre("open.txt"));
}

TEST_F(Walk, MissingFolderGivesAnEmptyList) {
  WatchFolder root;
  EXPECT_THAT(walk(root / "missing", 30000), testing::IsEmpty());
  // A root cut short at a NUL would be another folder: this one.
  watch_write(root / "file.txt");
  EXPECT_THAT(walk(root.path() + std::string("\0/elsewhere", 11), 30000), testing::IsEmpty());
}

TEST_F(Walk, InvalidUtf8NamesArriveReplaced) {
  WatchFolder root;
  watch_write(root / "caf\xE9.txt");
  EXPECT_THAT(walk(root.path(), 30000), UnorderedElementsAre("caf\xEF\xBF\xBD.txt"));
}

TEST_F(Walk, PlainFolderStopsAtTheLimitOf30000) {
  WatchFolder root;
  // 40,000 files in 40 folders: exactly 30,000 come back, none twice.
  ASSERT_TRUE(watch_sh("cd '" + root.path() + "' && for d in $(seq 1 40); do mkdir d$d && "
                       "(cd d$d && seq 1 1000 | sed 's/^/f/' | xargs touch); done"));
  auto listed = walk(root.path(), 30000);
  EXPECT_EQ(listed.size(), 30000u);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(std::unique(listed.begin(), listed.end()), listed.end());
}

}  // namespace
