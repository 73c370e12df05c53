// fs_walk and fs_watch through the real dispatcher and application handle, with
// real folders, repositories and file changes.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fsops/watch.hpp"
#include "core/bridge.hpp"
#include "support/watch_support.hpp"
#include "main/states.hpp"

namespace {

namespace fs = std::filesystem;
using lumra::Json;
using lumra::test::watch_git_repo;
using lumra::test::watch_write;
using lumra::test::WatchEvent;
using lumra::test::WatchFolder;
using lumra::test::WatchGitHome;
using lumra::test::WatchShell;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using Events = std::vector<WatchEvent>;

std::vector<WatchEvent> named(const Events& events, const std::string& name) {
  std::vector<WatchEvent> found;
  for (const auto& event : events)
    if (event.name == name) found.push_back(event);
  return found;
}

Json changed(const std::string& root, const std::vector<std::string>& paths, bool overflow = false) {
  return Json{{"root", root}, {"paths", paths}, {"overflow", overflow}};
}

class ProjectCommands : public testing::Test {
 protected:
  lumra::Reply call(const std::string& name, Json args) {
    auto answer = std::make_shared<std::promise<lumra::Reply>>();
    auto reply = answer->get_future();
    bridge_.dispatch({name, std::move(args), false, [answer](lumra::Reply r) { answer->set_value(std::move(r)); }});
    EXPECT_EQ(reply.wait_for(60s), std::future_status::ready) << name;
    return reply.get();
  }
  void watch(const std::string& root) {
    auto reply = call("fs_watch", {{"root", root}});
    ASSERT_TRUE(reply.ok) << reply.body;
    ASSERT_EQ(reply.body, "null");
  }
  // Waits for an event of that name, then for the quiet that follows it.
  Events wait_for(const std::string& name, std::chrono::milliseconds limit = 5s) {
    shell_.wait_for([&](const Events& events) { return !named(events, name).empty(); }, limit);
    return shell_.settle(1500ms);
  }

  WatchGitHome home_;
  WatchShell shell_;
  std::unique_ptr<lumra::App> app_ = lumra::make_app(shell_);
  lumra::Bridge bridge_{*app_, lumra::build_command_table()};
};

TEST_F(ProjectCommands, WalkListsTheProjectThroughTheDispatcher) {
  WatchFolder root;
  watch_git_repo(root.path(), {"tracked.txt"});
  watch_write(root / "untracked.txt");
  auto reply = call("fs_walk", {{"root", root.path()}});
  ASSERT_TRUE(reply.ok) << reply.body;
  EXPECT_THAT(Json::parse(reply.body), testing::UnorderedElementsAre("tracked.txt", "untracked.txt"));

  EXPECT_THAT(call("fs_walk", Json::object()).body, testing::StartsWith("invalid args `root` for command `fs_walk`: "));
}

TEST_F(ProjectCommands, OneWriteGivesOneBatchAfterTheQuietTime) {
  WatchFolder root;
  watch_write(root / "file.txt", "old");
  watch(root.path());

  auto written = Clock::now();
  watch_write(root / "file.txt", "new");
  auto events = wait_for("fs:changed");

  ASSERT_EQ(events.size(), 1u) << events.size();
  EXPECT_EQ(events[0].name, "fs:changed");
  EXPECT_EQ(events[0].payload, changed(root.path(), {root / "file.txt"}));
  // Never before the quiet time; well inside a second on an idle machine.
  EXPECT_GE(events[0].at - written, 250ms);
  EXPECT_LE(events[0].at - written, 2500ms);
}

TEST_F(ProjectCommands, ChangesInsideGitSendOnlyGitChangedAndLocksNothing) {
  WatchFolder root;
  watch_git_repo(root.path(), {"a.txt"});
  watch(root.path());

  // A lock file anywhere inside .git, also deep, is no change at all.
  watch_write(root / ".git/refs/heads/main.lock", "x");
  fs::remove(root / ".git/refs/heads/main.lock");
  watch_write(root / ".git/index.lock", "x");
  EXPECT_TRUE(shell_.settle(1200ms).empty());

  // git's own update: the lock renamed over the index.
  fs::rename(root / ".git/index.lock", root / ".git/index");
  auto events = wait_for("git:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "git:changed");
  EXPECT_EQ(events[0].payload, changed(root.path(), {}));
}

TEST_F(ProjectCommands, FileChangeAndGitChangeInOneBatchSendBothInOrder) {
  WatchFolder root;
  watch_git_repo(root.path(), {"a.txt"});
  watch(root.path());
  watch_write(root / "a.txt", "changed");
  ::utimensat(AT_FDCWD, (root / ".git/HEAD").c_str(), nullptr, 0);
  auto events = wait_for("git:changed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "fs:changed");
  EXPECT_EQ(events[0].payload, changed(root.path(), {root / "a.txt"}));
  EXPECT_EQ(events[1].name, "git:changed");
}

TEST_F(ProjectCommands, ChangesBelowIgnoredFoldersAreDroppedButTheFolderItselfCounts) {
  WatchFolder root;
  watch(root.path());

  fs::create_directory(root / "node_modules");
  auto events = wait_for("fs:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, changed(root.path(), {root / "node_modules"}));

  shell_.clear();
  watch_write(root / "node_modules/pkg/lib/index.js");
  watch_write(root / "src/build/out.o");
  watch_write(root / "target/debug/app");
  events = wait_for("fs:changed");
  // Only the folders made outside node_modules count; below build, target and
  // node_modules nothing does.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, changed(root.path(), {root / "src", root / "src/build", root / "target"}));

  // The .git test comes first, also inside an ignored folder.
  shell_.clear();
  watch_write(root / "node_modules/dep/.git/HEAD", "ref");
  events = wait_for("git:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "git:changed");
}

TEST_F(ProjectCommands, SixHundredNewFilesGiveOneOverflowBatch) {
  WatchFolder root;
  watch(root.path());
  for (int i = 0; i < 600; ++i) watch_write(root / ("f" + std::to_string(i)));
  auto events = wait_for("fs:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, changed(root.path(), {}, true));

  // The next batch starts afresh.
  shell_.clear();
  watch_write(root / "f1", "again");
  events = wait_for("fs:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, changed(root.path(), {root / "f1"}));
}

TEST_F(ProjectCommands, SteadyStreamIsCutIntoBatchesOfAtMostOneAndAHalfSeconds) {
  WatchFolder root;
  watch(root.path());
  std::map<std::string, Clock::time_point> written;
  auto begin = Clock::now();
  for (int i = 0; Clock::now() - begin < 4500ms; ++i) {
    std::string path = root / ("s" + std::to_string(i));
    written[path] = Clock::now();
    watch_write(path);
    std::this_thread::sleep_for(100ms);
  }
  auto stream_end = Clock::now();
  auto batches = named(wait_for("fs:changed"), "fs:changed");

  // Sent while the writes go on, not after they stop; the last one may follow.
  int during = 0;
  for (const auto& batch : batches) {
    if (batch.at < stream_end) ++during;
    auto first = Clock::time_point::max();
    for (const auto& path : batch.payload["paths"]) first = std::min(first, written.at(path.get<std::string>()));
    EXPECT_LE(batch.at - first, 1500ms + 800ms);
  }
  EXPECT_GE(during, 2);
  // Every file is reported; one written across a cut may be named by both batches.
  std::set<std::string> reported;
  for (const auto& batch : batches)
    for (const auto& path : batch.payload["paths"]) reported.insert(path.get<std::string>());
  EXPECT_EQ(reported.size(), written.size());
}

TEST_F(ProjectCommands, NewWatchSilencesTheOldOneAndDiscardsItsBatch) {
  WatchFolder first, second;
  watch(first.path());
  watch_write(first / "pending.txt");
  watch(second.path());
  watch_write(first / "after.txt");
  watch_write(second / "new.txt");

  auto events = wait_for("fs:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, changed(second.path(), {second / "new.txt"}));
}

TEST_F(ProjectCommands, RootThroughALinkReportsPathsUnderTheLink) {
  WatchFolder real, links;
  fs::create_directories(real / "sub");
  std::string link = links / "project";
  fs::create_directory_symlink(real.path(), link);
  watch(link);

  watch_write(real / "sub/file.txt");
  watch_write(real / "sub/node_modules/x/y.js");
  auto events = wait_for("fs:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, changed(link, {link + "/sub/file.txt", link + "/sub/node_modules"}));
}

TEST_F(ProjectCommands, FailedWatchKeepsTheEarlierOne) {
  WatchFolder root;
  watch(root.path());
  std::string missing = root / "missing";
  auto reply = call("fs_watch", {{"root", missing}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.body, "cannot watch " + missing + ": No such file or directory (os error 2)");

  watch_write(root / "still.txt");
  auto events = wait_for("fs:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, changed(root.path(), {root / "still.txt"}));
}

TEST_F(ProjectCommands, PoisonedLockFailsTheWatch) {
  WatchFolder root;
  try {
    auto held = app_->state<lumra::fsops::WatchState>().current.lock();
    throw std::runtime_error("crash while holding the lock");
  } catch (const std::runtime_error&) {
  }
  auto reply = call("fs_watch", {{"root", root.path()}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.body, "poisoned lock: another task failed inside");
}

TEST(Batch, ClassifiesPathsByRootGitFolderAndIgnoredFolders) {
  const std::vector<std::string> roots = {"/p/link", "/real/proj"};
  struct Case {
    std::string path;
    bool counts;
    bool recorded;
  } cases[] = {
      {"/p/link/a.txt", true, true},
      {"/real/proj/node_modules/x/y.js", false, false},  // the canonical root classifies alike
      {"/real/proj/node_modules", true, true},
      {"/p/link/src/dist/x", false, false},
      {"/p/link//sub/./build/x", false, false},
      {"/p/link/dist", true, true},
      {"/p/link/Build/x", true, true},                  // names compare case-sensitively
      {"/p/linked/build/x", true, true},                // outside every root: no folder test
      {"/elsewhere/node_modules/a/b", true, true},
      {"/p/link/.git/index", true, false},
      {"/p/link/.git/refs/heads/main.lock", false, false},
      {"/p/link/.git/.lock", false, false},
      {"/p/link/.git/lock", true, false},
      {"/p/link/node_modules/a/.git/HEAD", true, false},  // the .git test comes first
      {"/elsewhere/.git/config", true, false},
  };
  for (const auto& c : cases) {
    lumra::fsops::Batch batch;
    EXPECT_EQ(batch.add(roots, c.path), c.counts) << c.path;
    EXPECT_EQ(batch.paths().contains(c.path), c.recorded) << c.path;
    EXPECT_EQ(batch.git(), c.counts && !c.recorded) << c.path;
  }
}

TEST(Batch, FiveHundredPathsThenOverflow) {
  const std::vector<std::string> roots = {"/p"};
  lumra::fsops::Batch batch;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(batch.add(roots, "/p/f" + std::to_string(i)));
  EXPECT_TRUE(batch.add(roots, "/p/f7"));
  EXPECT_EQ(batch.paths().size(), 500u);
  EXPECT_FALSE(batch.overflow());

  EXPECT_TRUE(batch.add(roots, "/p/one-more"));
  EXPECT_TRUE(batch.overflow());
  EXPECT_TRUE(batch.paths().empty());
  EXPECT_TRUE(batch.add(roots, "/p/after"));
  EXPECT_TRUE(batch.paths().empty());
}

TEST(Batch, KernelQueueOverflowMarksTheBatch) {
  lumra::fsops::Batch batch;
  batch.add({"/p"}, "/p/a");
  batch.lose_events();
  EXPECT_FALSE(batch.empty());
  EXPECT_TRUE(batch.overflow());
  EXPECT_TRUE(batch.paths().empty());
  EXPECT_TRUE(batch.add({"/p"}, "/p/b"));
  EXPECT_TRUE(batch.paths().empty());
  EXPECT_TRUE(batch.add({"/p"}, "/p/.git/index"));
  EXPECT_TRUE(batch.git());
}

TEST(Batch, PathsArePageTextInByteOrder) {
  lumra::fsops::Batch batch;
  batch.add({"/p"}, "/p/b");
  batch.add({"/p"}, "/p/caf\xE9");
  batch.add({"/p"}, "/p/B");
  EXPECT_THAT(batch.paths(), testing::ElementsAre("/p/B", "/p/b", "/p/caf\xEF\xBF\xBD"));
}

TEST(BridgeDriver, WalkRepliesAndChangesArriveAsEventLines) {
  WatchFolder root, out;
  watch_write(root / "listed.txt");
  watch_write(root / "build/skipped.o");
  std::string line = "{ echo '{\"id\":1,\"cmd\":\"fs_watch\",\"args\":{\"root\":\"" + root.path() + "\"}}';"
                     " sleep 0.5; echo x > '" + root.path() + "/new.txt'; sleep 2;"
                     " echo '{\"id\":2,\"cmd\":\"fs_walk\",\"args\":{\"root\":\"" + root.path() + "\"}}'; } | " LUMRA_BRIDGE_BIN " > '" +
                     out.path() + "/lines'";
  ASSERT_TRUE(lumra::test::watch_sh(line));

  std::vector<Json> lines;
  std::ifstream in(out / "lines");
  for (std::string text; std::getline(in, text);) lines.push_back(Json::parse(text));
  EXPECT_THAT(lines, testing::Contains(Json{{"id", 1}, {"ok", nullptr}}));
  auto walked = std::find_if(lines.begin(), lines.end(), [](const Json& l) { return l.value("id", 0) == 2; });
  ASSERT_NE(walked, lines.end());
  EXPECT_THAT((*walked)["ok"], testing::UnorderedElementsAre("listed.txt", "new.txt"));
  EXPECT_THAT(lines, testing::Contains(Json{{"event", "fs:changed"}, {"payload", changed(root.path(), {root / "new.txt"})}}));
}

}  // namespace
