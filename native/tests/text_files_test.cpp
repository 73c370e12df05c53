// The walk that search and replace share, over real trees.
#include "fsops/text_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace lumra::test {
namespace {

namespace fs = std::filesystem;
using fsops::text_files::Entry;
using fsops::text_files::Scope;
using testing::ElementsAre;
using testing::IsEmpty;

// The text files as the walk hands them on: path and bytes, in order.
std::vector<std::pair<std::string, std::string>> text_files(const std::string& root, const Scope& scope = {}) {
  std::vector<std::pair<std::string, std::string>> found;
  fsops::text_files::Walk walk(root, scope);
  while (auto entry = walk.next()) {
    std::string bytes;
    if (fsops::text_files::read(*entry, bytes)) found.emplace_back(entry->path, bytes);
  }
  return found;
}

std::vector<std::string> paths(const std::string& root, const Scope& scope = {}) {
  std::vector<std::string> found;
  for (auto& [path, bytes] : text_files(root, scope)) found.push_back(path);
  return found;
}

TEST(TextFiles, FoldersTakeTheirPlaceAmongFilesByNameBytes) {
  TempFolder root;
  for (const char* name : {"c.txt", "a.txt", "b/z.txt", "b/a/deep.txt", "B.txt", "a.txt.bak", "\xC3\xA9.txt"})
    put_file(root / name, "x");
  EXPECT_THAT(paths(root.path()),
              ElementsAre("B.txt", "a.txt", "a.txt.bak", "b/a/deep.txt", "b/z.txt", "c.txt", "\xC3\xA9.txt"));
}

TEST(TextFiles, SkippedFolderNamesAreNeverEnteredButSuchFilesAreRead) {
  TempFolder root;
  for (const char* folder : {".git", "venv", "dist", ".venv", ".next", "build", "target", ".DS_Store", "__pycache__",
                             "node_modules"})
    put_file(root / (std::string(folder) + "/inside.txt"), "x");
  put_file(root / "src/build", "a file named build");
  put_file(root / "src/.git", "gitdir: elsewhere");
  put_file(root / "Build/kept.txt", "names compare as exact bytes");
  EXPECT_THAT(paths(root.path()), ElementsAre("Build/kept.txt", "src/.git", "src/build"));
}

TEST(TextFiles, LinksAreNeverFollowed) {
  TempFolder root;
  put_file(root / "real/file.txt", "x");
  fs::create_directory_symlink(root / "real", root / "folder-link");
  fs::create_symlink(root / "real/file.txt", root / "file-link");
  fs::create_directory_symlink(root.path(), root / "real/loop");
  EXPECT_THAT(paths(root.path()), ElementsAre("real/file.txt"));
}

TEST(TextFiles, TextRuleOnSizeAndNul) {
  TempFolder root;
  const std::size_t limit = fsops::text_files::size_limit;
  put_file(root / "at-limit", std::string(limit, 'a'));
  put_file(root / "over-limit", std::string(limit + 1, 'a'));
  std::string nul_at_8191(9000, 'a'), nul_at_8192(9000, 'a');
  nul_at_8191[8191] = '\0';
  nul_at_8192[8192] = '\0';
  put_file(root / "nul-8191", nul_at_8191);
  put_file(root / "nul-8192", nul_at_8192);
  put_file(root / "short-nul", std::string("ab\0", 3));
  put_file(root / "empty", "");
  auto found = text_files(root.path());
  ASSERT_THAT(paths(root.path()), ElementsAre("at-limit", "empty", "nul-8192"));
  EXPECT_EQ(found[0].second.size(), limit);
  EXPECT_EQ(found[1].second, "");
  EXPECT_EQ(found[2].second, nul_at_8192);
}

// Search and replace read file after file into one buffer per thread: what a
// larger file before left of its room must not cut a later file short.
TEST(TextFiles, OneBufferReadsFileAfterFileWhole) {
  TempFolder root;
  const std::size_t sizes[] = {10'000, 50'000, 9'000, 30'000, 16'383, 16'384, 16'385, 100'000, 1, 70'000, 0, 3'000};
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string content;
    for (std::size_t at = 0; at < sizes[i]; ++at) content += static_cast<char>('a' + (at / 7 + i) % 26);
    put_file(root / ("f" + std::string(1, static_cast<char>('a' + i))), content);
    contents.push_back(content);
  }
  fsops::text_files::Walk walk(root.path());
  std::string bytes;
  for (const auto& content : contents) {
    auto entry = walk.next();
    ASSERT_TRUE(entry);
    ASSERT_TRUE(fsops::text_files::read(*entry, bytes)) << entry->path;
    EXPECT_EQ(bytes.size(), content.size()) << entry->path;
    EXPECT_TRUE(bytes == content) << entry->path;
  }
}

TEST(TextFiles, PipesAndSocketsAreNotWaitedOn) {
  TempFolder root;
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  put_file(root / "z.txt", "after the pipe");
  EXPECT_THAT(paths(root.path()), ElementsAre("z.txt"));
}

TEST(TextFiles, MissingOrUnlistableRootsAreEmpty) {
  TempFolder root;
  put_file(root / "file.txt", "x");
  for (const std::string& dir : {root / "missing", root / "file.txt", root.path() + std::string("\0/x", 3)})
    EXPECT_FALSE(fsops::text_files::Walk(dir).next()) << dir;
}

TEST(TextFiles, InvalidUtf8NamesArriveReplaced) {
  TempFolder root;
  put_file(root / "caf\xE9/\xFF.txt", "x");
  EXPECT_THAT(paths(root.path()), ElementsAre("caf\xEF\xBF\xBD/\xEF\xBF\xBD.txt"));
}

TEST(TextFiles, ScopeHandsOnOnlyTheNamedFiles) {
  TempFolder root;
  for (const char* name : {"a.txt", "src/a.txt", "src/b.txt", "srcx/a.txt", "src.txt"}) put_file(root / name, "x");
  EXPECT_THAT(paths(root.path(), Scope({"src/b.txt", "a.txt", "missing.txt", "srcx"})),
              ElementsAre("a.txt", "src/b.txt"));
  EXPECT_THAT(paths(root.path(), Scope(std::vector<std::string>{})), IsEmpty());
}

TEST(TextFiles, FoldersStayOpenWhileTheirEntriesLive) {
  TempFolder root;
  for (int i = 0; i < 20; ++i) put_file(root / ("d" + std::to_string(10 + i) + "/f"), "x");
  fsops::text_files::Walk walk(root.path());
  std::vector<Entry> kept;
  for (int i = 0; i < 5; ++i) kept.push_back(*walk.next());
  // The walk's own folders (the root and d14) do not count.
  EXPECT_EQ(walk.folders_held_by_entries(), 4u);
  while (auto entry = walk.next()) kept.push_back(std::move(*entry));
  EXPECT_EQ(walk.folders_held_by_entries(), 20u);
  kept.clear();
  EXPECT_EQ(walk.folders_held_by_entries(), 0u);
}

// A chain of folders "d", each level also holding "z.txt" (after "d" in walk
// order): coming back up, the walk needs every folder of the chain again.
void make_chain_with_a_file_per_level(const std::string& root, int depth) {
  platform::Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; level <= depth; ++level) {
    ASSERT_EQ(::mkdirat(folder.get(), "d", 0755), 0);
    platform::Fd file(::openat(folder.get(), "z.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file.get(), "z", 1), 1);
    folder = platform::Fd(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
  }
}

// Its files in walk order, the deepest first.
void expect_chain_files(const std::vector<std::pair<std::string, std::string>>& found, int depth) {
  ASSERT_EQ(found.size(), static_cast<std::size_t>(depth + 1));
  std::string above;
  for (int level = 0; level < depth; ++level) above += "d/";
  for (int level = depth; level >= 0; --level, above.resize(above.size() >= 2 ? above.size() - 2 : 0)) {
    const auto& [path, bytes] = found[static_cast<std::size_t>(depth - level)];
    ASSERT_EQ(path, above + "z.txt") << level;
    ASSERT_EQ(bytes, "z") << level;
  }
}

TEST(TextFiles, AnyDepthIsWalkedWithFewDescriptorsComingBackUpToo) {
  TempFolder root;
  constexpr int depth = 2000;
  make_chain_with_a_file_per_level(root.path(), depth);
  std::vector<std::pair<std::string, std::string>> found;
  run_with_little_room([&] { found = text_files(root.path()); });
  expect_chain_files(found, depth);
}

TEST(TextFiles, AFolderGivenUpIsFoundAgainByNameWhenItsChildMovedAway) {
  TempFolder root;
  constexpr int depth = 40;
  make_chain_with_a_file_per_level(root.path(), depth);
  std::string level20 = root.path();
  for (int level = 0; level < 20; ++level) level20 += "/d";
  fsops::text_files::Walk walk(root.path());
  std::vector<std::pair<std::string, std::string>> found;
  while (auto entry = walk.next()) {
    std::string bytes;
    if (fsops::text_files::read(*entry, bytes)) found.emplace_back(entry->path, bytes);
    // Well above the folders the walk holds open at the bottom: from level 20 the
    // way up leads elsewhere now, and level 19 has to be opened by name.
    if (found.size() == 1) fs::rename(level20, root / "moved");
  }
  expect_chain_files(found, depth);
}

// The walk's files, other threads' work done in between: every folder it will
// enter that waits is listed ahead after each file it gives.
std::vector<std::string> paths_listing_ahead(const std::string& root) {
  std::vector<std::string> found;
  fsops::text_files::Walk walk(root);
  while (auto entry = walk.next()) {
    found.push_back(entry->path);
    while (walk.list_ahead()) {
    }
  }
  return found;
}

TEST(TextFiles, FoldersListedAheadAreWalkedInTheirPlace) {
  TempFolder root;
  // More folders than stay open once listed ahead, some nested, files between them.
  for (std::size_t i = 0; i < 2 * fsops::text_files::Walk::ahead_limit; ++i) {
    const std::string folder = "d" + std::to_string(100 + i);
    put_file(root / (folder + "/a.txt"), "x");
    if (i % 3 == 0) put_file(root / (folder + "/sub/deeper/b.txt"), "x");
    if (i % 5 == 0) put_file(root / (folder + ".txt"), "x");
  }
  EXPECT_EQ(paths_listing_ahead(root.path()), paths(root.path()));
}

TEST(TextFiles, FoldersListedAheadHoldFewDescriptors) {
  TempFolder root;
  for (int i = 0; i < 200; ++i) put_file(root / ("d" + std::to_string(100 + i) + "/f"), "x");
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = open_descriptors();
  fsops::text_files::Walk walk(root.path());
  auto first = walk.next();
  ASSERT_TRUE(first);
  int listed = 0;
  while (walk.list_ahead()) ++listed;
  EXPECT_EQ(listed, 199);
  // The root, the folder of the entry held, those kept open ahead (and the listing's own).
  EXPECT_LE(open_descriptors() - before, static_cast<long>(fsops::text_files::Walk::ahead_limit) + 3);
  EXPECT_EQ(walk.folders_held_by_entries(), 0u);
}

// A tree of huge folders: listing ahead stops once the listings hold the names'
// bound, and starts again as the walk takes them; every file is still walked.
TEST(TextFiles, ListingAheadHoldsABoundedNumberOfNames) {
  TempFolder root;
  const std::size_t per_folder = fsops::text_files::Walk::names_ahead_limit / 2 + 1;
  for (const char* folder : {"a", "b", "c"}) {
    fs::create_directory(root / folder);
    for (std::size_t i = 0; i < per_folder; ++i) platform::Fd(::creat((root / folder + "/" + std::to_string(i)).c_str(), 0644));
  }
  put_file(root / "0.txt", "x");
  fsops::text_files::Walk walk(root.path());
  std::size_t found = 1;
  ASSERT_EQ(walk.next()->path, "0.txt");
  std::vector<bool> listed;
  while (walk.can_list_ahead()) listed.push_back(walk.list_ahead());
  EXPECT_EQ(listed, (std::vector<bool>{true, true})) << "the third folder was listed beyond the bound";
  EXPECT_FALSE(walk.list_ahead());
  while (walk.next()) {
    ++found;
    while (walk.can_list_ahead()) walk.list_ahead();
  }
  EXPECT_EQ(found, 3 * per_folder + 1);
}

// Listed ahead and then swapped before the walk came to them: a folder beyond those
// kept open is opened again only while it is the same folder, and a link never.
TEST(TextFiles, AFolderSwappedAfterItWasListedAheadIsWalkedAsItIsNow) {
  TempFolder root, outside;
  put_file(outside / "secret.txt", "x");
  const std::size_t folders = fsops::text_files::Walk::ahead_limit + 8;
  auto name = [](std::size_t i) { return "d" + std::to_string(100 + i); };
  for (std::size_t i = 0; i < folders; ++i) put_file(root / (name(i) + "/f.txt"), "x");
  fsops::text_files::Walk walk(root.path());
  std::vector<std::string> found{walk.next()->path};
  while (walk.list_ahead()) {
  }
  const std::string replaced = name(folders - 3), linked = name(folders - 2);
  fs::rename(root / replaced, outside / "old");
  put_file(root / (replaced + "/new.txt"), "x");
  fs::rename(root / linked, outside / "old2");
  fs::create_directory_symlink(outside.path(), root / linked);
  while (auto entry = walk.next()) found.push_back(entry->path);
  EXPECT_THAT(found, testing::Contains(replaced + "/new.txt"));
  EXPECT_THAT(found, testing::Not(testing::Contains(replaced + "/f.txt")));
  for (const auto& path : found) EXPECT_FALSE(path.starts_with(linked + "/")) << path;
  EXPECT_EQ(found.size(), folders - 1);
}

TEST(TextFiles, Utf8Check) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII text, longer than one word", true},
      {"na\xC3\xAFve caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"caf\xE9 in Latin-1", false},
      {std::string(13, 'a') + "\xC3", false},           // cut short at the end
      {"\xED\xA0\x80 a surrogate", false},              // not a scalar value
      {"\xC0\xAF overlong", false},
      {std::string(64, 'x') + "\xE2\x82\xAC" + std::string(64, 'y'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(fsops::text_files::is_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace lumra::test
