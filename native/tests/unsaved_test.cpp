// The copies of unsaved tabs on disk: what a copy's file holds and who may read it,
// replacement without a half-written file, the bounds, removal and setting aside,
// and programs that run beside each other or ended without a clean exit.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "fsops/unsaved.hpp"
#include "support/bridge_runner.hpp"
#include "support/small_disk.hpp"
#include "support/temp_folder.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using lumra::Json;
using lumra::fsops::Kept;
using lumra::fsops::UnsavedCopy;
using lumra::fsops::UnsavedLimits;
using lumra::fsops::UnsavedStore;
using lumra::test::file_bytes;
using lumra::test::file_mode;
using lumra::test::put_file;
using lumra::test::TempFolder;

UnsavedCopy copy_of(std::string id, std::string text, std::string path = "/p/a.txt") {
  return UnsavedCopy{std::move(id), "/p", std::move(path), false, "LF", "1a47e90b:3", std::move(text)};
}

// The files below `folder`, relative, in name order.
std::vector<std::string> files_below(const std::string& folder) {
  std::vector<std::string> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) found.push_back(entry.path().lexically_relative(folder).string());
  std::sort(found.begin(), found.end());
  return found;
}

// The copies' files of every program, without their folders and locks.
std::vector<std::string> copies_below(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& file : files_below(folder))
    if (file.ends_with(".txt") && !file.starts_with("not restored/")) found.push_back(fs::path(file).filename());
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> ids(UnsavedStore& store) {
  auto listing = store.list();
  EXPECT_TRUE(listing) << listing.error();
  std::vector<std::string> found;
  for (const auto& copy : listing->copies) found.push_back(copy.id);
  return found;
}

class UnsavedStoreTest : public ::testing::Test {
 protected:
  TempFolder temp_;
  std::string folder_ = temp_ / "data/unsaved";
};

TEST_F(UnsavedStoreTest, ACopyIsOwnerOnlyNamedByItsIdAndHoldsItsHeaderLineAndTheRawText) {
  UnsavedStore store(folder_);
  UnsavedCopy copy{"c1", "/home/u/app", "/home/u/app/.env", true, "CRLF", "5d2f0a11:12", "KEY=ünï\r\nB=\"x\"\r\n"};
  auto kept = store.keep(copy);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(kept->kept);
  EXPECT_TRUE(kept->dropped.empty());

  auto files = files_below(folder_);
  ASSERT_EQ(files.size(), 2u);  // the copy, and this program's lock
  std::string own = fs::path(files[0]).parent_path();
  EXPECT_EQ(files, (std::vector<std::string>{own + "/c1.txt", own + "/lock"}));
  EXPECT_EQ(file_mode(folder_), 0700u);
  EXPECT_EQ(file_mode(folder_ + "/" + own), 0700u);
  EXPECT_EQ(file_mode(folder_ + "/" + own + "/c1.txt"), 0600u);
  EXPECT_EQ(file_bytes(folder_ + "/" + own + "/c1.txt"),
            R"({"project":"/home/u/app","path":"/home/u/app/.env","bom":true,"line_end":"CRLF","disk":"5d2f0a11:12"})"
            "\nKEY=ünï\r\nB=\"x\"\r\n");

  // Kept again: the same file, replaced.
  copy.text = "KEY=2\r\n";
  ASSERT_TRUE(store.keep(copy));
  EXPECT_EQ(copies_below(folder_), (std::vector<std::string>{"c1.txt"}));
  auto listing = store.list();
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->copies.size(), 1u);
  const auto& back = listing->copies[0];
  EXPECT_EQ(std::tie(back.id, back.project, back.path, back.bom, back.line_end, back.disk, back.text),
            std::tie(copy.id, copy.project, copy.path, copy.bom, copy.line_end, copy.disk, copy.text));
}

TEST_F(UnsavedStoreTest, OnlyNamesOfItsOwnKindAndTheTwoLineEndsAreTaken) {
  UnsavedStore store(folder_);
  for (const std::string& id : std::vector<std::string>{"", "../x", "a/b", "A1", "a.txt", std::string(65, 'a')}) {
    auto kept = store.keep(copy_of(id, "x"));
    ASSERT_FALSE(kept) << id;
    EXPECT_EQ(kept.error(), "invalid copy name");
    EXPECT_EQ(store.drop(id).error(), "invalid copy name");
    EXPECT_EQ(store.set_aside(id).error(), "invalid copy name");
  }
  auto copy = copy_of("c1", "x");
  copy.line_end = "CR";
  EXPECT_EQ(store.keep(copy).error(), "invalid line end");
  EXPECT_TRUE(files_below(folder_).empty());
  EXPECT_TRUE(store.keep(copy_of(std::string(64, '0'), "x")));
}

TEST_F(UnsavedStoreTest, TheOldestCopiesGoFirstPastTheCountOrTheBytesAndATextPastTheLimitKeepsNone) {
  const std::uint64_t header =
      std::string_view(R"({"project":"/p","path":"/p/a.txt","bom":false,"line_end":"LF","disk":"1a47e90b:3"})" "\n").size();
  // Three short copies fit the bytes, and so do three with one of ten bytes of text.
  UnsavedStore store(folder_, UnsavedLimits{10, 3, 3 * header + 12});
  auto keep = [&](const std::string& id, std::string text, bool bom = false) {
    auto copy = copy_of(id, std::move(text));
    copy.bom = bom;
    auto kept = store.keep(copy);
    EXPECT_TRUE(kept) << kept.error();
    return kept.value_or(Kept{});
  };
  EXPECT_TRUE(keep("a", "1").dropped.empty());
  EXPECT_TRUE(keep("b", "1").dropped.empty());
  EXPECT_TRUE(keep("c", "1").dropped.empty());
  // Kept again, "a" is the newest; a fourth copy takes the place of the oldest.
  keep("a", "2");
  EXPECT_EQ(keep("d", "1").dropped, (std::vector<std::string>{"b"}));
  EXPECT_EQ(ids(store), (std::vector<std::string>{"c", "a", "d"}));
  // Past the count first, then past the bytes: a larger text may make room by more than one.
  EXPECT_EQ(keep("e", std::string(10, 'e')).dropped, (std::vector<std::string>{"c"}));
  EXPECT_EQ(keep("f", std::string(10, 'f')).dropped, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(copies_below(folder_), (std::vector<std::string>{"e.txt", "f.txt"}));

  // The text limit counts the mark: ten bytes are kept, ten with a mark are not, and
  // the copy the tab had before goes.
  EXPECT_TRUE(keep("e", std::string(10, 'e')).kept);
  Kept over = keep("e", std::string(8, 'e'), true);
  EXPECT_FALSE(over.kept);
  EXPECT_TRUE(over.dropped.empty());
  EXPECT_FALSE(keep("g", std::string(11, 'g')).kept);
  EXPECT_EQ(copies_below(folder_), (std::vector<std::string>{"f.txt"}));
}

TEST_F(UnsavedStoreTest, ATextInPartsIsWrittenWithItsLastPartAndOnlyWhole) {
  UnsavedStore store(folder_, UnsavedLimits{8, 64, 1 << 20});
  auto part = [&](const std::string& text, std::uint32_t at, std::uint32_t parts, const std::string& id = "c1") {
    return store.keep_part(copy_of(id, text), at, parts);
  };
  ASSERT_TRUE(part("ab", 0, 3));
  ASSERT_TRUE(part("cd", 1, 3));
  EXPECT_TRUE(copies_below(folder_).empty());
  auto last = part("ef", 2, 3);
  ASSERT_TRUE(last) << last.error();
  EXPECT_TRUE(last->kept);
  auto listing = store.list();
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->copies.at(0).text, "abcdef");

  // A part without those before it makes nothing of what came before; a new start begins anew.
  const std::string unordered = "came without the parts before it";
  EXPECT_EQ(part("xx", 1, 3, "c2").error(), "part 1 of a copy " + unordered);
  ASSERT_TRUE(part("xx", 0, 3, "c3"));
  EXPECT_EQ(part("xx", 2, 3, "c3").error(), "part 2 of a copy " + unordered);
  EXPECT_EQ(part("xx", 1, 3, "c3").error(), "part 1 of a copy " + unordered);
  EXPECT_EQ(part("xx", 3, 3, "c3").error(), "invalid part");
  ASSERT_TRUE(part("xx", 0, 2, "c4"));
  ASSERT_TRUE(store.drop("c4"));
  EXPECT_EQ(part("xx", 1, 2, "c4").error(), "part 1 of a copy " + unordered);
  ASSERT_TRUE(part("zz", 0, 2, "c5"));
  ASSERT_TRUE(part("yy", 0, 2, "c5"));
  ASSERT_TRUE(part("1", 1, 2, "c5"));
  // Past the limit only together.
  ASSERT_TRUE(part("abcde", 0, 2, "c6"));
  auto over = part("fghij", 1, 2, "c6");
  ASSERT_TRUE(over);
  EXPECT_FALSE(over->kept);
  EXPECT_EQ(ids(store), (std::vector<std::string>{"c1", "c5"}));
  listing = store.list();
  EXPECT_EQ(listing->copies.at(1).text, "yy1");
}

TEST_F(UnsavedStoreTest, DroppedCopiesGoAndSetAsideOnesMoveOutOfReachOfTheBoundsAndTheList) {
  UnsavedStore store(folder_, UnsavedLimits{100, 1, 1 << 20});
  EXPECT_TRUE(store.drop("never-kept"));
  ASSERT_TRUE(store.keep(copy_of("a", "text of a")));
  ASSERT_TRUE(store.keep(copy_of("b", "text of b", "/p/b.txt")));
  EXPECT_EQ(ids(store), (std::vector<std::string>{"b"}));
  auto kept_in = store.set_aside("b");
  ASSERT_TRUE(kept_in) << kept_in.error();
  EXPECT_EQ(*kept_in, folder_ + "/not restored/b.txt");
  EXPECT_EQ(file_mode(folder_ + "/not restored"), 0700u);
  EXPECT_EQ(file_bytes(*kept_in).substr(file_bytes(*kept_in).find('\n') + 1), "text of b");
  // A copy of the same name set aside later gets a name of its own there.
  ASSERT_TRUE(store.keep(copy_of("b", "b again", "/p/b.txt")));
  auto second = store.set_aside("b");
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *kept_in);
  ASSERT_TRUE(store.keep(copy_of("c", "text of c")));
  ASSERT_TRUE(store.keep(copy_of("d", "text of d")));
  EXPECT_EQ(ids(store), (std::vector<std::string>{"d"}));
  EXPECT_TRUE(store.drop("d"));
  EXPECT_TRUE(ids(store).empty());
  EXPECT_EQ(file_bytes(*kept_in).substr(file_bytes(*kept_in).find('\n') + 1), "text of b");
  EXPECT_FALSE(store.set_aside("d"));

  // A clean end without copies leaves only what was set aside.
  store.close();
  auto left = files_below(folder_);
  ASSERT_EQ(left.size(), 2u);
  for (const auto& file : left) EXPECT_TRUE(file.starts_with("not restored/")) << file;
}

TEST_F(UnsavedStoreTest, ARunningProgramsCopiesAreItsOwnAndAnEndedOnesGoToTheNextThatLists) {
  std::optional<UnsavedStore> first(std::in_place, folder_);
  ASSERT_TRUE(first->keep(copy_of("first", "one")));
  {
    UnsavedStore beside(folder_);
    EXPECT_TRUE(ids(beside).empty());
    ASSERT_TRUE(beside.keep(copy_of("beside", "two")));
    EXPECT_EQ(ids(beside), (std::vector<std::string>{"beside"}));
    // A clean end with a copy left: the copy stays.
  }
  // The first program ends without its clean end, as a crash or a kill does.
  first.reset();
  EXPECT_EQ(copies_below(folder_), (std::vector<std::string>{"beside.txt", "first.txt"}));

  UnsavedStore next(folder_);
  auto listing = next.list();
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->copies.size(), 2u);
  EXPECT_EQ(listing->copies[0].text, "one");
  EXPECT_EQ(listing->copies[1].text, "two");
  // Each ended program's folder went; what they held is this one's now.
  auto files = files_below(folder_);
  ASSERT_EQ(files.size(), 3u) << files[0];
  std::string own = fs::path(files[0]).parent_path();
  EXPECT_EQ(files, (std::vector<std::string>{own + "/beside.txt", own + "/first.txt", own + "/lock"}));
  ASSERT_TRUE(next.drop("beside"));
  ASSERT_TRUE(next.drop("first"));
  next.close();
  EXPECT_TRUE(files_below(folder_).empty());
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(UnsavedStoreTest, ADamagedCopyIsSetAsideAndSaidSo) {
  {
    UnsavedStore crashed(folder_);
    ASSERT_TRUE(crashed.keep(copy_of("good", "fine")));
  }
  std::string own = fs::path(files_below(folder_)[0]).parent_path();
  const std::pair<std::string, std::string> damaged[] = {
      {"noline", "no header line at all"},
      {"notjson", "{not json\ntext"},
      {"noproject", R"({"path":"/p/x","bom":false,"line_end":"LF","disk":""})" "\ntext"},
      {"badutf8", R"({"project":"/p","path":"/p/y","bom":false,"line_end":"LF","disk":""})" "\n\xff"},
  };
  for (const auto& [id, bytes] : damaged) put_file(folder_ + "/" + own + "/" + id + ".txt", bytes);

  UnsavedStore next(folder_);
  auto listing = next.list();
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->copies.size(), 1u);
  EXPECT_EQ(listing->copies[0].id, "good");
  std::vector<std::pair<std::string, std::string>> aside;
  for (const auto& each : listing->set_aside) aside.emplace_back(each.path, each.kept_in);
  std::sort(aside.begin(), aside.end());
  std::string into = folder_ + "/not restored/";
  EXPECT_EQ(aside, (std::vector<std::pair<std::string, std::string>>{
                       {"/p/x", into + "noproject.txt"},
                       {"/p/y", into + "badutf8.txt"},
                       {"noline.txt", into + "noline.txt"},
                       {"notjson.txt", into + "notjson.txt"},
                   }));
  EXPECT_EQ(file_bytes(into + "notjson.txt"), "{not json\ntext");
}

TEST_F(UnsavedStoreTest, AFullDiskKeepsTheLastCopyWholeAndSaysWhy) {
  lumra::test::SmallDisk disk(64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  std::string folder = disk / "unsaved";
  UnsavedStore store(folder);
  ASSERT_TRUE(store.keep(copy_of("c1", "the last text that fitted")));
  disk.fill();
  auto failed = store.keep(copy_of("c1", std::string(32 * 1024, 'x')));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(folder + "/")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with("/c1.txt: No space left on device (os error 28)")) << failed.error();
  auto listing = store.list();
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->copies.size(), 1u);
  EXPECT_EQ(listing->copies[0].text, "the last text that fitted");
  EXPECT_EQ(copies_below(folder), (std::vector<std::string>{"c1.txt"}));
}

TEST_F(UnsavedStoreTest, WithoutADataFolderEveryCallSaysWhy) {
  UnsavedStore store(std::unexpected(std::string("unknown path")));
  EXPECT_EQ(store.keep(copy_of("c1", "x")).error(), "unknown path");
  EXPECT_EQ(store.list().error(), "unknown path");
  EXPECT_EQ(store.drop("c1").error(), "unknown path");
}

// Through the bridge, as the page sends them: back to back, each command sees what
// the ones before it did, though none waits for another's reply.
TEST(UnsavedCommands, RunInTheOrderSentAndAKilledProgramsCopiesGoToTheNextStart) {
  lumra::test::TempHome home;
  std::string pid_file = home / "first.pid";
  auto keep = [](const std::string& id, const std::string& text) {
    return lumra::test::BridgeRequest{"unsaved_keep", {{"copy", id}, {"project", "/p"}, {"path", "/p/" + id},
                                                       {"text", text}, {"bom", false}, {"lineEnd", "LF"}, {"disk", "d"},
                                                       {"part", 0}, {"parts", 1}}};
  };
  auto run = lumra::test::run_bridge({keep("a", "1"), keep("b", "1"), {"unsaved_drop", {{"copy", "a"}}}, keep("b", "2"),
                                      keep("c", "1"), {"unsaved_set_aside", {{"copy", "c"}}}, {"unsaved_list", {}}},
                                     home.setup());
  for (int id = 1; id <= 5; ++id) EXPECT_EQ(run.outcome(id), id == 3 ? R"({"ok":null})" : R"({"ok":{"kept":true,"dropped":[]}})");
  EXPECT_EQ(run.outcome(6), R"({"ok":")" + home.data() + R"(/dev.lumra.ide/unsaved/not restored/c.txt"})");
  EXPECT_EQ(run.outcome(7), R"({"ok":{"copies":[{"copy":"b","project":"/p","path":"/p/b","bom":false,"line_end":"LF",)"
                            R"("disk":"d","text":"2"}],"set_aside":[]}})");

  // A program that ended cleanly with a copy left: the next start takes it over. One
  // that still runs keeps its own, even from a program started beside it.
  auto setup = home.setup();
  setup.wrapper = {"/bin/sh", "-c", "echo $$ > " + pid_file + "; exec \"$0\""};
  std::optional<lumra::test::BridgeSession> killed(std::in_place, setup);
  EXPECT_EQ(killed->call("unsaved_list"), R"({"id":1,"ok":{"copies":[{"copy":"b","project":"/p","path":"/p/b",)"
                                          R"("bom":false,"line_end":"LF","disk":"d","text":"2"}],"set_aside":[]}})");
  EXPECT_EQ(killed->call("unsaved_keep", keep("k", "kept by the killed one").args.dump()),
            R"({"id":2,"ok":{"kept":true,"dropped":[]}})");
  {
    lumra::test::BridgeSession beside(home.setup());
    EXPECT_EQ(beside.call("unsaved_list"), R"({"id":1,"ok":{"copies":[],"set_aside":[]}})");
  }
  ASSERT_EQ(::kill(std::stoi(file_bytes(pid_file)), SIGKILL), 0);
  killed.reset();
  lumra::test::BridgeSession next(home.setup());
  std::string listed = next.call("unsaved_list");
  EXPECT_NE(listed.find(R"("copy":"b")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("text":"kept by the killed one")"), std::string::npos) << listed;
}

}  // namespace
