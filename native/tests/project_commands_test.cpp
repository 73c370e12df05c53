// fs_walk and fs_watch through the real dispatcher and application handle, with
// real folders, repositories and file changes; the batching rules against a
// clock of the test's own.
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stop_token>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bridge.hpp"
#include "core/json_writer.hpp"
#include "fsops/watch.hpp"
#include "main/states.hpp"
#include "support/bridge_runner.hpp"
#include "support/gate.hpp"
#include "support/recording_host.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using lumra::Json;
using lumra::platform::WatchEvent;
using lumra::test::make_git_repo;
using lumra::test::put_file;
using lumra::test::RecordingHost;
using lumra::test::TempFolder;
using lumra::test::TempHome;
using namespace std::chrono_literals;

// The payload of both fs:changed and git:changed. A git event is this with no paths and no
// overflow; the batch after a watch's set-up has no paths and overflow set.
Json changed(const std::string& root, const std::vector<std::string>& paths, bool overflow = false) {
  return Json{{"root", root}, {"paths", paths}, {"overflow", overflow}};
}

// The events as (name, payload) with parsed payloads.
std::vector<std::pair<std::string, Json>> parsed(const RecordingHost::Events& events) {
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& [name, payload] : events) out.emplace_back(name, Json::parse(payload));
  return out;
}

// Runs commands through the real bridge and reads the events that the recording host collects.
// Events arrive on their own time, so tests wait for one they can name and then check what else
// came before it. `seen_` divides the events already accounted for from those a wait may return.
class ProjectCommands : public testing::Test {
 protected:
  lumra::Reply call(const std::string& name, Json args) {
    // The callback holds its own share of the promise, so the promise lives as long as the command
    // may still answer, whichever thread does so.
    auto answer = std::make_shared<std::promise<lumra::Reply>>();
    auto reply = answer->get_future();
    bridge_.dispatch({name, std::move(args), false, [answer](lumra::Reply r) { answer->set_value(std::move(r)); }});
    EXPECT_EQ(reply.wait_for(60s), std::future_status::ready) << name;
    return reply.get();
  }
  // Watches `root` and waits for its set-up's batch; the events so far are seen then.
  void watch(const std::string& root) {
    auto reply = call("fs_watch", {{"root", root}});
    ASSERT_TRUE(reply.ok) << reply.body;
    ASSERT_EQ(reply.body, "null");
    wait_for_set_up(root);
  }
  // Waits for the batch with no paths and overflow set, and marks the events up to and including
  // it as seen. A test that calls this starts its own checks from an empty list.
  void wait_for_set_up(const std::string& root) {
    auto set_up = [&](const std::pair<std::string, Json>& event) {
      return event.first == "fs:changed" && event.second == changed(root, {}, true);
    };
    auto events = wait_for([&](const std::string& event, const Json& payload) { return set_up({event, payload}); });
    auto batch = std::find_if(events.begin(), events.end(), set_up);
    ASSERT_NE(batch, events.end());
    // `events` begins at the first unseen event, so the position in it is added to `seen_`. With 2
    // seen and the batch third among the unseen, `seen_` becomes 5.
    seen_ += static_cast<std::size_t>(batch - events.begin()) + 1;
  }
  // Waits for an event whose payload names `path` (or, for an empty path, one of
  // that name) and gives every event so far that was not seen yet.
  std::vector<std::pair<std::string, Json>> wait_for(const std::string& name, const std::string& path = "") {
    // Does not move `seen_`: a second wait returns the same events again plus what came since.
    // Tests use this to count everything sent since the set-up.
    return wait_for([&](const std::string& event, const Json& payload) {
      if (event != name) return false;
      if (path.empty()) return true;
      for (const auto& named : payload["paths"])
        if (named == path) return true;
      return false;
    });
  }
  // Waits for an unseen event that `wanted` holds for; every unseen event then.
  std::vector<std::pair<std::string, Json>> wait_for(const std::function<bool(const std::string&, const Json&)>& wanted) {
    auto unseen = [&](const RecordingHost::Events& events) {
      auto all = parsed(events);
      return std::vector<std::pair<std::string, Json>>(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    };
    // The condition looks at unseen events only, so an older event with the same path cannot end
    // the wait early.
    return unseen(host_.wait_for(
        [&](const RecordingHost::Events& events) {
          for (const auto& [event, payload] : unseen(events))
            if (wanted(event, payload)) return true;
          return false;
        },
        10s));
  }

  // A file made in `root` is the one unseen batch.
  void expect_one_batch_for_a_new_file(const std::string& root) {
    const std::string file = root + "/new.txt";
    put_file(file, "x");
    auto events = wait_for("fs:changed", file);
    // Exactly one unseen event also proves that nothing else, such as a late batch of an earlier
    // watch, was sent before it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, changed(root, {file}));
  }

  std::size_t seen_ = 0;
  TempHome home_;
  RecordingHost host_;
  // Members are built in this order and destroyed in reverse: the temporary home and the host
  // exist before the application and outlast it, and the bridge, which refers to the application,
  // goes first.
  std::unique_ptr<lumra::App> app_ = lumra::make_app(host_);
  lumra::Bridge bridge_{*app_, lumra::build_command_table()};
};

TEST_F(ProjectCommands, WalkListsTheProjectThroughTheDispatcher) {
  TempFolder root;
  make_git_repo(root.path(), {"tracked.txt"});
  put_file(root / "untracked.txt", "x");
  auto reply = call("fs_walk", {{"root", root.path()}});
  ASSERT_TRUE(reply.ok) << reply.body;
  // The listing's order is not part of what is checked. Files git does not track yet are listed
  // like tracked ones.
  EXPECT_THAT(Json::parse(reply.body), testing::UnorderedElementsAre("tracked.txt", "untracked.txt"));

  EXPECT_THAT(call("fs_walk", Json::object()).body, testing::StartsWith("invalid args `root` for command `fs_walk`: "));
}

TEST_F(ProjectCommands, OneWriteGivesOneBatch) {
  TempFolder root;
  put_file(root / "file.txt", "old");
  watch(root.path());

  put_file(root / "file.txt", "new");
  wait_for("fs:changed", root / "file.txt");
  // A later change is the next thing sent: the write gave one batch and no git one.
  put_file(root / "sentinel", "x");
  auto events = wait_for("fs:changed", root / "sentinel");
  // The wait above left `seen_` alone, so these are the write's batch and the sentinel's. A
  // doubled batch or a git:changed would make three.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "fs:changed");
  EXPECT_EQ(events[0].second, changed(root.path(), {root / "file.txt"}));
}

TEST_F(ProjectCommands, ChangesInsideGitSendOnlyGitChangedAndLocksNothing) {
  TempFolder root;
  make_git_repo(root.path(), {"a.txt"});
  watch(root.path());

  // A lock file anywhere inside .git, also deep, is no change at all.
  put_file(root / ".git/refs/heads/main.lock", "x");
  fs::remove(root / ".git/refs/heads/main.lock");
  put_file(root / ".git/index.lock", "x");
  // git's own update: the lock renamed over the index.
  fs::rename(root / ".git/index.lock", root / ".git/index");
  auto events = wait_for("git:changed");
  // If the lock files or the rename had counted as ordinary changes, an fs:changed would have come
  // before the git:changed and made two events.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "git:changed");
  EXPECT_EQ(events[0].second, changed(root.path(), {}));
}

TEST_F(ProjectCommands, NewWatchSilencesTheOldOneAndDiscardsItsBatch) {
  TempFolder first, second;
  watch(first.path());
  // A batch is held for a quiet time before it is sent, so this change is still pending when the
  // new watch replaces the old one.
  put_file(first / "pending.txt", "x");
  watch(second.path());
  put_file(first / "after.txt", "x");
  expect_one_batch_for_a_new_file(second.path());
  for (const auto& [name, payload] : parsed(host_.events()))
    if (payload["root"] == first.path()) {
      // The first root may appear only with its own set-up batch, never with pending.txt or
      // after.txt.
      EXPECT_EQ(payload, changed(first.path(), {}, true));
    }
}

// Holds each watch's set-up on the watcher's thread until opened, or until that
// watch is dropped.
struct SetUpGate : Gate {
  // Must be in place before fs_watch is called, as the hook runs when a set-up begins. The stop
  // token lets a dropped watch leave the gate without anyone opening it.
  explicit SetUpGate(lumra::fsops::WatchState& state) {
    state.before_set_up = [this](std::stop_token stop) { wait(stop); };
  }
  bool entered(int count) { return wait_for_waiters(count); }
};

TEST_F(ProjectCommands, WatchRepliesBeforeItsTreeIsSetUpAndThenReportsAnOverflow) {
  TempFolder root;
  // Thirty folders with a hundred each: number 2999 becomes w29/x2999, the one used below.
  for (int i = 0; i < 3000; ++i)
    fs::create_directories(root / ("w" + std::to_string(i / 100) + "/x" + std::to_string(i)));
  SetUpGate gate(app_->state<lumra::fsops::WatchState>());
  auto reply = call("fs_watch", {{"root", root.path()}});
  ASSERT_TRUE(reply.ok) << reply.body;
  EXPECT_TRUE(call("app_info", Json::object()).ok);
  // Both answered while the set-up waits on the watcher's thread.
  ASSERT_TRUE(gate.entered(1));
  // Written while the set-up is held, so there is no watch in that folder yet to report it. The
  // overflow batch has to stand in for it.
  put_file(root / "w29/x2999/during.txt", "x");
  gate.open();

  // What changed meanwhile is not lost: the first batch says anything may have.
  auto events = wait_for("fs:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, changed(root.path(), {}, true));
  // This set-up batch was awaited by hand and not through watch(), so it is marked as seen here.
  seen_ = 1;
  put_file(root / "w29/x2999/after.txt", "x");
  events = wait_for("fs:changed", root / "w29/x2999/after.txt");
  ASSERT_EQ(events.size(), 1u);
  // A path two folders down arrives by name, so the set-up covered the tree and not just its top.
  EXPECT_EQ(events[0].second, changed(root.path(), {root / "w29/x2999/after.txt"}));
}

TEST_F(ProjectCommands, NewWatchDropsOneStillBeingSetUp) {
  TempFolder first, second;
  fs::create_directories(first / "sub");
  SetUpGate gate(app_->state<lumra::fsops::WatchState>());
  ASSERT_TRUE(call("fs_watch", {{"root", first.path()}}).ok);
  ASSERT_TRUE(gate.entered(1));
  // Answered although the first set-up is still held.
  ASSERT_TRUE(call("fs_watch", {{"root", second.path()}}).ok);
  // The second set-up reaches the gate while the first was never let through by open(), so one
  // held watch does not block the next.
  ASSERT_TRUE(gate.entered(2));
  put_file(first / "top.txt", "x");
  put_file(first / "sub/below.txt", "x");
  gate.open();
  wait_for_set_up(second.path());
  put_file(first / "late.txt", "x");
  expect_one_batch_for_a_new_file(second.path());
  // Stricter than for a watch that had finished its set-up: the dropped one must not even send its
  // own overflow batch.
  for (const auto& [name, payload] : parsed(host_.events())) EXPECT_EQ(payload["root"], second.path());
}

TEST_F(ProjectCommands, RootThroughALinkReportsPathsUnderTheLink) {
  TempFolder real, links;
  fs::create_directories(real / "sub");
  std::string link = links / "project";
  fs::create_directory_symlink(real.path(), link);
  watch(link);

  put_file(real / "sub/file.txt", "x");
  // Making node_modules is a change in its parent and is reported; what lies inside it is not.
  put_file(real / "sub/node_modules/x/y.js", "x");
  wait_for("fs:changed", link + "/sub/file.txt");
  std::set<std::string> reported;
  // Returns the earlier events again, so the set comes out the same whether the two paths shared a
  // batch or came in two.
  for (const auto& [name, payload] : wait_for("fs:changed", link + "/sub/node_modules")) {
    EXPECT_EQ(payload["root"], link);
    for (const auto& path : payload["paths"]) reported.insert(path.get<std::string>());
  }
  // The exact set also rules out paths under the real folder and anything below node_modules.
  EXPECT_EQ(reported, (std::set<std::string>{link + "/sub/file.txt", link + "/sub/node_modules"}));
}

TEST_F(ProjectCommands, FailedWatchKeepsTheEarlierOne) {
  TempFolder root;
  watch(root.path());
  std::string missing = root / "missing";
  auto reply = call("fs_watch", {{"root", missing}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.body, "cannot watch " + missing + ": No such file or directory (os error 2)");

  put_file(root / "still.txt", "x");
  auto events = wait_for("fs:changed", root / "still.txt");
  // One event only: the failed call neither stopped the earlier watch nor made it set up again,
  // which would have sent an overflow batch.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, changed(root.path(), {root / "still.txt"}));
}

TEST_F(ProjectCommands, PoisonedLockFailsTheWatch) {
  TempFolder root;
  try {
    // The exception leaves the block while the guard is held, and that poisons the lock. The later
    // command must answer with an error instead of using state that may be half changed.
    auto held = app_->state<lumra::fsops::WatchState>().current.lock();
    throw std::runtime_error("crash while holding the lock");
  } catch (const std::runtime_error&) {
  }
  auto reply = call("fs_watch", {{"root", root.path()}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.body, "poisoned lock: another task failed inside");
}

TEST(Batch, ClassifiesPathsByRootGitFolderAndIgnoredFolders) {
  // The same folder by the link it was opened through and by its real path; the watcher may name
  // either.
  const std::vector<std::string> roots = {"/p/link", "/real/proj"};
  struct Case {
    // `counts` is what add() returns, `recorded` whether the path is listed. A path that counts
    // without being listed is a change inside .git, which only sets the git mark.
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
  // A path already in the batch takes no new place, so it does not tip a full batch into overflow.
  EXPECT_TRUE(batch.add(roots, "/p/f7"));
  EXPECT_EQ(batch.paths().size(), 500u);
  EXPECT_FALSE(batch.overflow());

  // The 501st different path empties the list: a cut-off list could pass for a complete one, while
  // overflow says anything may have changed. Later paths still count but are no longer stored.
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
  // The git mark is kept apart from the path list, so it still works after an overflow.
  EXPECT_TRUE(batch.add({"/p"}, "/p/.git/index"));
  EXPECT_TRUE(batch.git());
}

TEST(Batch, PathsArePageTextInByteOrder) {
  lumra::fsops::Batch batch;
  batch.add({"/p"}, "/p/b");
  batch.add({"/p"}, "/p/caf\xE9");
  batch.add({"/p"}, "/p/B");
  // Capital B (0x42) sorts before small b (0x62). The lone byte 0xE9 is not valid UTF-8 and
  // becomes U+FFFD, since the paths go out as JSON.
  EXPECT_THAT(batch.paths(), testing::ElementsAre("/p/B", "/p/b", "/p/caf\xEF\xBF\xBD"));
}

// The batching loop against a scripted channel and a clock that moves only when
// the loop waits: each step is a watcher event at a time (milliseconds), or the
// channel closing when it carries none.
struct Step {
  int at;
  std::optional<WatchEvent> event;
};
struct Sent {
  int at;
  std::string name;
  Json payload;
  bool operator==(const Sent&) const = default;
};
struct Batched {
  std::vector<Sent> sent;
  // An empty entry is a wait without a limit, one that costs nothing while the folder is quiet.
  std::vector<std::optional<int>> deadlines;  // what each wait was bounded by
};

WatchEvent change(const std::string& path) { return WatchEvent{WatchEvent::Kind::written, false, {path}}; }

// Runs the loop on this thread without sleeping. Time stands still while the loop works and moves
// only inside `receive`, so the times in the results are exact.
Batched run_batching(const std::vector<Step>& script) {
  namespace batching = lumra::fsops::batching;
  const batching::Clock::time_point zero{};
  auto millis = [&](batching::Clock::time_point at) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(at - zero).count());
  };
  int now = 0;
  std::size_t next = 0;
  Batched run;
  auto receive = [&](std::optional<batching::Clock::time_point> deadline) -> batching::Received {
    std::optional<int> limit = deadline ? std::optional(millis(*deadline)) : std::nullopt;
    run.deadlines.push_back(limit);
    // An event due exactly at the deadline is delivered before the timeout is.
    bool due = next < script.size() && (!limit || script[next].at <= *limit);
    if (!due) {
      // A wait without a limit after the last step would never end, so the channel closes here and
      // lets collect() return.
      if (!limit) return batching::Closed{};
      // The clock jumps to the deadline, and the pending event stays for a later wait.
      now = *limit;
      return batching::TimedOut{};
    }
    now = script[next].at;
    const auto& event = script[next++].event;
    if (!event) return batching::Closed{};
    return *event;
  };
  batching::collect(
      receive, [&] { return zero + std::chrono::milliseconds(now); },
      [&](std::string_view name, const Json& payload) { run.sent.push_back({now, std::string(name), payload}); },
      {"/p"}, "/p");
  return run;
}

TEST(Batching, LoneChangeIsSentAfterTwoStepsAndIdleWaitsHaveNoLimit) {
  auto run = run_batching({{1000, change("/p/a")}});
  EXPECT_EQ(run.sent, (std::vector<Sent>{{1400, "fs:changed", changed("/p", {"/p/a"})}}));
  // The loop wakes every 200 ms while a change is pending. At 1200 only 200 ms have been quiet,
  // less than the 250 needed; at 1400 it is 400, so the batch goes and the next wait is unlimited.
  EXPECT_EQ(run.deadlines, (std::vector<std::optional<int>>{std::nullopt, 1200, 1400, std::nullopt}));
}

TEST(Batching, AnyEventEndsTheQuietTimeButNeverBeforeIt) {
  // An ignored event counts as an event: the batch goes once 250 ms passed without a change.
  const std::pair<int, int> cases[] = {{300, 300}, {100, 300}, {240, 440}};
  for (const auto& [ignored_at, sent_at] : cases) {
    auto run = run_batching({{0, change("/p/a")}, {ignored_at, change("/p/build/x/out.o")}});
    EXPECT_EQ(run.sent, (std::vector<Sent>{{sent_at, "fs:changed", changed("/p", {"/p/a"})}})) << ignored_at;
  }
}

TEST(Batching, SteadyStreamIsCutEveryOneAndAHalfSeconds) {
  std::vector<Step> script;
  for (int at = 0; at <= 4400; at += 100) script.push_back({at, change("/p/f" + std::to_string(at))});
  auto run = run_batching(script);
  std::vector<int> times;
  std::multiset<std::string> reported;
  for (const auto& sent : run.sent) {
    times.push_back(sent.at);
    for (const auto& path : sent.payload["paths"]) reported.insert(path.get<std::string>());
  }
  // The first batch opens at 0 and is cut at 1500, the second opens at 1600 and is cut at 3100.
  // The third opens at 3200, but the last change is at 4400, so it goes by the quiet rule after
  // the waits to 4600 and 4800.
  EXPECT_EQ(times, (std::vector<int>{1500, 3100, 4800}));
  // The two sizes together show that each of the 45 changes is reported once: none is lost at a
  // cut and none is sent twice.
  EXPECT_EQ(reported.size(), script.size());
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()).size(), script.size());
}

TEST(Batching, WhatEachBatchSends) {
  struct Case {
    const char* what;
    std::vector<Step> script;
    std::vector<Sent> sent;
  } cases[] = {
      {"a file and the index: fs:changed first",
       {{0, change("/p/a")}, {10, change("/p/.git/index")}},
       {{410, "fs:changed", changed("/p", {"/p/a"})}, {410, "git:changed", changed("/p", {})}}},
      {"ignored changes only: nothing, and no bounded wait",
       {{0, change("/p/.git/x.lock")}, {50, change("/p/build/obj/y.o")}},
       {}},
      {"the channel closing drops the pending batch", {{0, change("/p/a")}, {100, std::nullopt}}, {}},
      {"the kernel's queue overflow",
       {{0, WatchEvent{WatchEvent::Kind::queue_overflow, false, {}}}},
       {{400, "fs:changed", changed("/p", {}, true)}}},
  };
  for (const auto& c : cases) {
    auto run = run_batching(c.script);
    EXPECT_EQ(run.sent, c.sent) << c.what;
    // The case that closes the channel is left out: it has a change pending, so its wait is
    // rightly bounded. Where only ignored changes came the batch stays empty and no wait may have
    // a limit.
    if (c.sent.empty() && c.script.back().event) {
      for (const auto& deadline : run.deadlines) EXPECT_EQ(deadline, std::nullopt) << c.what;
    }
  }
}

TEST(BridgeDriver, WalkRepliesAndChangesArriveAsEventLines) {
  TempHome home;
  TempFolder root;
  put_file(root / "listed.txt", "x");
  put_file(root / "build/skipped.o", "x");
  lumra::test::BridgeSession bridge;
  // The reply line comes before the set-up's event line, so a caller has its answer before the
  // first change.
  EXPECT_EQ(bridge.call("fs_watch", lumra::compact(Json{{"root", root.path()}})), R"({"id":1,"ok":null})");
  EXPECT_EQ(Json::parse(bridge.next_line()),
            (Json{{"event", "fs:changed"}, {"payload", changed(root.path(), {}, true)}}));
  put_file(root / "new.txt", "x");
  EXPECT_EQ(Json::parse(bridge.next_line()),
            (Json{{"event", "fs:changed"}, {"payload", changed(root.path(), {root / "new.txt"})}}));
  Json walked = Json::parse(bridge.call("fs_walk", lumra::compact(Json{{"root", root.path()}})));
  // The file under build is left out of the listing, while new.txt, made after the watch began, is
  // in it.
  EXPECT_THAT(walked["ok"], testing::UnorderedElementsAre("listed.txt", "new.txt"));
}

// The watch limit is the kernel's per user namespace, so a namespace of the test's
// own lowers it without touching the machine's.
TEST(BridgeDriver, WatchLimitReachedDuringSetUpKeepsWhatItHasAndSaysSoOnce) {
  // Some systems forbid unprivileged user namespaces. Trying one first turns that into a skip and
  // not a failure.
  if (lumra::test::run_shell("unshare -U -r true").status != 0) GTEST_SKIP() << "no user namespaces here";
  TempHome home;
  TempFolder root, logs;
  // A hundred folders and the root need 101 watches, well over the limit of 40 set below.
  for (int i = 0; i < 100; ++i) fs::create_directories(root / ("d" + std::to_string(i)));
  std::string errors = logs / "errors.txt";
  lumra::test::BridgeSetup setup;
  // The -r option makes the user root inside the namespace, which writing the limit needs. The
  // shell then becomes the program given to it as $0, with its error output in a file.
  setup.wrapper = {"unshare", "-U", "-r", "sh", "-c",
                   "echo 40 > /proc/sys/user/max_inotify_watches && exec \"$0\" 2>" + errors};
  {
    // The session lives in a block of its own, so it is over before the log is read.
    lumra::test::BridgeSession bridge(setup);
    EXPECT_EQ(bridge.call("fs_watch", lumra::compact(Json{{"root", root.path()}})), R"({"id":1,"ok":null})");
    EXPECT_EQ(Json::parse(bridge.next_line()),
              (Json{{"event", "fs:changed"}, {"payload", changed(root.path(), {}, true)}}));
    // The root is among the folders that got a watch before the limit, so a change directly in it
    // is still reported.
    put_file(root / "kept.txt", "x");
    EXPECT_EQ(Json::parse(bridge.next_line()),
              (Json{{"event", "fs:changed"}, {"payload", changed(root.path(), {root / "kept.txt"})}}));
  }
  std::string log = lumra::test::file_bytes(errors);
  // Many folders miss their watch, but the log has one line for the whole set-up.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_THAT(log, testing::HasSubstr("[watch] " + root.path() + ": "));
  // Error 28 is ENOSPC, which inotify gives when the user's watches are used up; it does not mean
  // a full disk here.
  EXPECT_THAT(log, testing::HasSubstr("(os error 28), the rest is not watched"));
}

}  // namespace
