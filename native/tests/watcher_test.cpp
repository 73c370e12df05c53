/*
 * Runs a real RecursiveWatcher on temporary folders, changes files there and checks which events
 * come back. The watcher calls the Collector's handler from a thread of its own; the handler
 * records under a mutex and wakes the test, which waits with a time limit. Tests usually start
 * through watching(), which returns only after the set-up is reported and then clears the record,
 * so what is checked afterwards comes from the test's own changes. The handler points into the
 * Collector, so the Collector is declared first and outlives the watcher.
 */
#include "platform/watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stop_token>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"
#include "support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using lumra::platform::RecursiveWatcher;
using lumra::platform::WatchEvent;
using lumra::test::put_file;
using lumra::test::TempFolder;
using Kind = WatchEvent::Kind;
using namespace std::chrono_literals;

// Collects what the watcher reports; `hold()` makes the handler block until `release()`.
class Collector {
 public:
  RecursiveWatcher::Handler handler() {
    return [this](std::expected<WatchEvent, std::string> item) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Set before the wait below, so that entered() can succeed while this call is still being
      // held.
      entered_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, so the test can still read events or call release() meanwhile.
      // The item is recorded only after the release.
      changed_.wait(lock, [&] { return !holding_; });
      if (item)
        events_.push_back(std::move(*item));
      else
        errors_.push_back(item.error());
      changed_.notify_all();
    };
  }

  // Looks at everything recorded since the last clear(), so an event that came earlier counts and
  // returns at once. To wait for a repeat of the same event, call clear() first.
  bool saw(Kind kind, const std::string& path, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return has(kind, path); });
  }
  bool saw_path(const std::string& path, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return mentions(path); });
  }
  // The predicate runs with the mutex held, so it must not call the Collector's public methods:
  // std::mutex cannot be locked twice by one thread.
  bool saw_matching(const std::function<bool(const WatchEvent&)>& wanted, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return std::any_of(events_.begin(), events_.end(), wanted); });
  }
  bool saw_overflow(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::any_of(events_.begin(), events_.end(), [](const auto& e) { return e.kind == Kind::queue_overflow; });
    });
  }
  // Returns a copy, so a test can loop over it while the handler goes on adding.
  std::vector<WatchEvent> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // Does not wait. A false answer says something only once a later event has been seen.
  bool mentioned(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return mentions(path);
  }

  // Holds the next handler call, and entered() waits for that one: a call made
  // before (the set-up's) says nothing of where the reader is now.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
    entered_ = false;
  }
  bool entered(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_; });
  }
  void release() {
    {
      // The flag changes under the mutex, so the handler cannot miss it between its check and its
      // sleep.
      std::lock_guard<std::mutex> lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }

 private:
  // Takes no lock itself: the caller must already hold the mutex, as saw() does while it waits.
  // The same goes for mentions().
  bool has(Kind kind, const std::string& path) const {
    return std::any_of(events_.begin(), events_.end(), [&](const WatchEvent& e) {
      return e.kind == kind && std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end();
    });
  }
  bool mentions(const std::string& path) const {
    return std::any_of(events_.begin(), events_.end(), [&](const WatchEvent& e) {
      return std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end();
    });
  }
  std::mutex mutex_;
  // Serves both directions, the handler waiting for release() and the test waiting for events, so
  // each change wakes all waiters.
  std::condition_variable changed_;
  std::vector<WatchEvent> events_;
  std::vector<std::string> errors_;
  bool holding_ = false;
  bool entered_ = false;
};

// The watches this process holds, from the kernel's own account of its inotify descriptors.
std::size_t inotify_watch_count() {
  std::size_t watches = 0;
  // There is one entry per open descriptor, and an inotify descriptor's entry has one "inotify
  // wd:" line per watch. The total is for the whole process, so callers compare two counts.
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:");
  }
  return watches;
}

// A watcher of `root` whose set-up is done; what it reported until then is cleared.
std::unique_ptr<RecursiveWatcher> watching(Collector& collector, const std::string& root) {
  auto watcher = RecursiveWatcher::create(collector.handler());
  EXPECT_TRUE(watcher) << watcher.error();
  auto started = (*watcher)->watch(root);
  EXPECT_TRUE(started) << started.error();
  // The set-up goes on after watch() has returned. A change made before it ends might be found by
  // the walk instead of being reported as it happens.
  EXPECT_TRUE(collector.saw_matching([](const WatchEvent& event) { return event.kind == Kind::set_up; }, 60s));
  collector.clear();
  return std::move(*watcher);
}

TEST(Watcher, ReportsEachKindOfChangeWithAbsolutePaths) {
  TempFolder root;
  put_file(root / "sub/old.txt", "old");
  Collector seen;
  auto watcher = watching(seen, root.path());

  put_file(root / "sub/new.txt", "new");
  EXPECT_TRUE(seen.saw(Kind::created, root / "sub/new.txt"));
  EXPECT_TRUE(seen.saw(Kind::written, root / "sub/new.txt"));
  EXPECT_TRUE(seen.saw(Kind::closed_after_write, root / "sub/new.txt"));

  fs::permissions(root / "sub/new.txt", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(seen.saw(Kind::attributes, root / "sub/new.txt"));

  // A rename inside the tree gives two events, one under each path.
  fs::rename(root / "sub/old.txt", root / "renamed.txt");
  EXPECT_TRUE(seen.saw(Kind::moved_away, root / "sub/old.txt"));
  EXPECT_TRUE(seen.saw(Kind::moved_in, root / "renamed.txt"));

  fs::remove(root / "renamed.txt");
  EXPECT_TRUE(seen.saw(Kind::removed, root / "renamed.txt"));
}

TEST(Watcher, OpensAndReadsAreNotChanges) {
  TempFolder root;
  put_file(root / "sub/file.txt", "content");
  Collector seen;
  auto watcher = watching(seen, root.path());

  std::string read;
  std::ifstream(root / "sub/file.txt") >> read;
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) (void)entry;
  int fd = ::open((root / "sub").c_str(), O_RDONLY | O_DIRECTORY);
  ::close(fd);

  EXPECT_EQ(read, "content");
  // A change made after them is the first thing reported.
  put_file(root / "sentinel", "x");
  ASSERT_TRUE(seen.saw_path(root / "sentinel"));
  // One new file gives several events, so the check is on the path of each, not on their number.
  for (const auto& event : seen.events()) EXPECT_EQ(event.paths, std::vector<std::string>{root / "sentinel"});
}

TEST(Watcher, FoldersMadeOrMovedInLaterAreWatched) {
  TempFolder root, outside;
  Collector seen;
  auto watcher = watching(seen, root.path());

  // Made in one go: the file may exist before the new folders are watched.
  fs::create_directories(root / "a/b/c");
  put_file(root / "a/b/c/early.txt", "x");
  // Any kind will do here: the file may be found when the new folder is listed, and then no write
  // to it is seen.
  EXPECT_TRUE(seen.saw_path(root / "a/b/c/early.txt"));
  // Once the folder is reported it is watched, so the write that follows must be seen right
  // through to its close.
  ASSERT_TRUE(seen.saw(Kind::created, root / "a/b/c"));
  put_file(root / "a/b/c/late.txt", "x");
  EXPECT_TRUE(seen.saw(Kind::closed_after_write, root / "a/b/c/late.txt"));

  put_file(outside / "tree/deep/file.txt", "x");
  fs::rename(outside / "tree", root / "tree");
  EXPECT_TRUE(seen.saw(Kind::moved_in, root / "tree"));
  put_file(root / "tree/deep/next.txt", "x");
  EXPECT_TRUE(seen.saw(Kind::closed_after_write, root / "tree/deep/next.txt"));

  // A folder moved within the tree reports under its new path only.
  fs::rename(root / "tree", root / "moved");
  EXPECT_TRUE(seen.saw(Kind::moved_in, root / "moved"));
  put_file(root / "moved/deep/again.txt", "x");
  EXPECT_TRUE(seen.saw(Kind::closed_after_write, root / "moved/deep/again.txt"));
  EXPECT_FALSE(seen.mentioned(root / "tree/deep/again.txt"));

  // A removed folder made again under the same name is watched afresh: once its
  // creation is reported (found or seen), it is watched.
  fs::remove_all(root / "a");
  ASSERT_TRUE(seen.saw(Kind::removed, root / "a"));
  // Without this, events from the first "a/b" could satisfy the wait below before the new folder
  // is watched.
  seen.clear();
  fs::create_directories(root / "a/b");
  ASSERT_TRUE(seen.saw(Kind::created, root / "a/b"));
  put_file(root / "a/b/back.txt", "x");
  EXPECT_TRUE(seen.saw(Kind::closed_after_write, root / "a/b/back.txt"));
}

TEST(Watcher, FollowsFolderLinksWithoutEnteringALoop) {
  TempFolder root, outside;
  fs::create_directories(outside / "shared");
  fs::create_directory_symlink(outside / "shared", root / "link");
  fs::create_directories(root / "sub");
  fs::create_directory_symlink(root.path(), root / "sub/loop");
  Collector seen;
  auto watcher = watching(seen, root.path());

  put_file(outside / "shared/through.txt", "x");
  // Reported under the link's path inside the root, not under the path of the folder it points to.
  EXPECT_TRUE(seen.saw(Kind::closed_after_write, root / "link/through.txt"));

  put_file(root / "sub/plain.txt", "x");
  EXPECT_TRUE(seen.saw(Kind::closed_after_write, root / "sub/plain.txt"));
  // "sub/loop" leads back to the root, which is already watched, so the file has no second path.
  EXPECT_FALSE(seen.mentioned(root / "sub/loop/sub/plain.txt"));

  // A link made later is followed too.
  fs::create_directories(outside / "later");
  fs::create_directory_symlink(outside / "later", root / "later");
  ASSERT_TRUE(seen.saw(Kind::created, root / "later"));
  put_file(outside / "later/new.txt", "x");
  EXPECT_TRUE(seen.saw(Kind::closed_after_write, root / "later/new.txt"));
}

TEST(Watcher, EachFolderIsWatchedOnceHoweverManyLinksReachIt) {
  TempFolder root, beside;
  // Ten levels, each holding four links to the next: 4^10 paths, ten folders.
  for (int level = 1; level <= 10; ++level) fs::create_directories(beside / ("f" + std::to_string(level)));
  // Level 0 is the root itself, whose four links lead to f1; f10 holds no links.
  for (int level = 0; level < 10; ++level)
    for (int link = 0; link < 4; ++link)
      fs::create_directory_symlink(beside / ("f" + std::to_string(level + 1)),
                                   (level == 0 ? root.path() : beside / ("f" + std::to_string(level))) + "/l" +
                                       std::to_string(link));
  // And the virtual file systems, whose folders are no project's.
  fs::create_directory_symlink("/proc", root / "proc");
  fs::create_directory_symlink("/sys", root / "sys");
  // Counted before the watcher exists, so that only its own watches show in the difference.
  const std::size_t before = inotify_watch_count();
  Collector seen;
  auto watcher = watching(seen, root.path());
  // The root and f1 to f10 make 11. Following each path would need over a million watches, and the
  // links to /proc and /sys add none.
  EXPECT_EQ(inotify_watch_count() - before, 11u);

  // Reported once, under the path by which the walk first reached the folder.
  put_file(beside / "f10/deep.txt", "x");
  EXPECT_TRUE(seen.saw_matching([&](const WatchEvent& event) {
    if (event.kind != Kind::closed_after_write || event.paths.size() != 1) return false;
    const std::string& path = event.paths[0];
    // Ten links and the file name add 11 slashes to the root's path. Which of the four links was
    // taken at each level depends on the listing order, so only the depth is checked.
    return path.starts_with(root.path()) && path.ends_with("/deep.txt") &&
           std::count(path.begin(), path.end(), '/') == std::count(root.path().begin(), root.path().end(), '/') + 11;
  }));
  for (const auto& event : seen.events()) EXPECT_EQ(event.paths.size(), 1u);
}

TEST(Watcher, DeepNestingNeedsNeitherStackNorDescriptorsPerLevel) {
  TempFolder root;
  // The descriptor is kept because the folder's path, 3000 times "/d" or 6000 bytes, is too long
  // to open by name.
  lumra::platform::Fd deepest = lumra::test::make_nested_folders(root.path(), 3000);
  Collector seen;
  std::unique_ptr<RecursiveWatcher> watcher;
  lumra::test::run_with_little_room([&] { watcher = watching(seen, root.path()); });
  // A path far beyond what one system call takes, reported all the same.
  lumra::platform::Fd file(::openat(deepest.get(), "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  std::string expected = root.path();
  for (int level = 0; level < 3000; ++level) expected += "/d";
  EXPECT_TRUE(seen.saw(Kind::created, expected + "/bottom.txt"));
}

TEST(Watcher, SetUpIsReportedOnceAndAStopEndsItWhereItIs) {
  TempFolder root;
  fs::create_directories(root / "a/b");
  std::promise<void> entered;
  Collector seen;
  // The second argument is called during the set-up. This one signals that it was reached, then
  // waits on a condition that stays false, so only the stop token can end it.
  auto watcher = RecursiveWatcher::create(seen.handler(), [&](std::stop_token stop) {
    entered.set_value();
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock<std::mutex> hold(mutex);
    never.wait(hold, stop, [] { return false; });
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(root.path()));
  // Makes sure the set-up is inside the callback before the watcher is destroyed.
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
  // The arrow reaches the unique_ptr inside the expected, so this destroys the watcher itself.
  watcher->reset();  // returns although the set-up was held
  EXPECT_TRUE(seen.events().empty());

  auto plain = watching(seen, root.path());
  put_file(root / "a/b/file.txt", "x");
  ASSERT_TRUE(seen.saw(Kind::closed_after_write, root / "a/b/file.txt"));
  // watching() has already consumed and cleared the one set_up event, so another here would be a
  // second report.
  for (const auto& event : seen.events()) EXPECT_NE(event.kind, Kind::set_up);
}

TEST(Watcher, RootThatCannotBeWatchedFails) {
  TempFolder root;
  put_file(root / "file.txt", "x");
  struct Case {
    std::string root;
    std::string error;
  } cases[] = {
      {root / "missing", "No such file or directory (os error 2)"},
      {root / "file.txt", "Not a directory (os error 20)"},
      {root.path() + std::string("\0/elsewhere", 11), "Invalid argument (os error 22)"},  // not the folder before it
  };
  for (const auto& c : cases) {
    auto watcher = RecursiveWatcher::create([](auto) {});
    ASSERT_TRUE(watcher);
    auto started = (*watcher)->watch(c.root);
    // The failure comes back from watch() itself, not through the handler, which here ignores what
    // it is given.
    ASSERT_FALSE(started) << c.root;
    EXPECT_EQ(started.error(), c.error);
  }
}

TEST(Watcher, UnreadableFolderBelowTheRootIsPassedOver) {
  // Permission bits do not hold back root, so the closed folder would be readable without this.
  if (lumra::test::rerun_unprivileged()) return;
  TempFolder root;
  fs::create_directories(root / "closed");
  fs::permissions(root / "closed", fs::perms::none);
  Collector seen;
  auto watcher = watching(seen, root.path());
  put_file(root / "open.txt", "x");
  EXPECT_TRUE(seen.saw(Kind::closed_after_write, root / "open.txt"));
}

TEST(Watcher, KernelQueueOverflowIsReported) {
  TempFolder root;
  put_file(root / "a", "x");
  put_file(root / "b", "x");
  Collector seen;
  auto watcher = watching(seen, root.path());

  // Keep the reader busy in the handler while far more events than the kernel
  // queues (16384 by default) pile up; alternate files so none are merged.
  seen.hold();
  put_file(root / "first", "x");
  // The reader must be stuck in the handler before the flood starts, or it would empty the queue
  // as it fills.
  ASSERT_TRUE(seen.entered(5s));
  long queued = 16384;
  if (std::ifstream limit("/proc/sys/fs/inotify/max_queued_events"); limit) limit >> queued;
  std::string a = root / "a", b = root / "b";
  // Each call sets the times to now and so causes one attribute event. With a limit of 16384 that
  // is 18384 events, 2000 more than fit, which leaves room for some the reader has already taken
  // out.
  for (long i = 0; i < queued + 2000; ++i) ::utimensat(AT_FDCWD, (i % 2 ? a : b).c_str(), nullptr, 0);
  seen.release();
  EXPECT_TRUE(seen.saw_overflow(20s));
}

}  // namespace
