// The pool's scheduling: turns between walks, bounded reading ahead, failures.
#include "fsops/scan_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace lumra::test {
namespace {

using fsops::ScanPool;
using fsops::text_files::Entry;
using namespace std::chrono_literals;

// Runs walks over temporary folders of small files and checks the order, number and end of the
// callbacks the pool makes. A run takes a root, a work callback given a slot, a worker number and
// an entry, and a callback given a slot that answers whether to go on; `run` returns false once
// that answer stops the walk. Work callbacks can overlap on several threads, so what they share is
// atomic, under a mutex or split by slot. File names count up from f1000, so name order and number
// order agree.
void put_files(const TempFolder& root, int count) {
  for (int i = 0; i < count; ++i) put_file(root / ("f" + std::to_string(1000 + i)), "x");
}

TEST(ScanPool, ANewerWalkFinishesWhileAnOlderOneIsStuck) {
  TempFolder root;
  put_files(root, 50);
  // The stuck walk may hold this one pool thread, and the newer walk must still get through its
  // files.
  ScanPool pool(1);
  std::promise<void> newer_done;
  // Shared, since more than one worker may wait on it at once and a plain future does not allow
  // that.
  auto released = newer_done.get_future().share();
  std::atomic<int> older_started{0};
  // Every file of the older walk waits until the newer walk has ended.
  auto older = std::async(std::launch::async, [&] {
    return pool.run(
        root.path(), {},
        [&](std::size_t, unsigned, const Entry&) {
          ++older_started;
          // Both arms are of type void. After the promise is set each remaining file passes at
          // once; without it the throw ends the walk after a minute instead of hanging the test.
          return released.wait_for(60s) == std::future_status::ready ? void() : throw std::runtime_error("stuck");
        },
        [](std::size_t) { return true; });
  });
  // The older walk is stuck before the newer one starts.
  for (auto until = std::chrono::steady_clock::now() + 60s; older_started == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  // A failure here leaves the test early. The destructor of `older` then waits for its task, so
  // `older` is declared after everything that task refers to.
  ASSERT_GT(older_started, 0);
  std::atomic<int> newer_files{0};
  bool newer = pool.run(
      root.path(), {}, [&](std::size_t, unsigned, const Entry&) { ++newer_files; }, [](std::size_t) { return true; });
  // Must come before `older.get()`, which would otherwise wait on files that are themselves
  // waiting for this promise.
  newer_done.set_value();
  EXPECT_TRUE(newer);
  EXPECT_EQ(newer_files, 50);
  EXPECT_TRUE(older.get());
  EXPECT_EQ(older_started, 50);
}

TEST(ScanPool, AStoppedWalkReadsOnlyAWindowAhead) {
  TempFolder root;
  put_files(root, 300);
  for (unsigned threads : {0u, 3u}) {
    ScanPool pool(threads);
    std::atomic<std::size_t> worked{0};
    // No lock guards these vectors: the test counts on one worker at a time filling a slot, and on
    // a slot being taken only when its work is over.
    std::vector<std::vector<std::string>> slots(pool.window());
    std::vector<std::string> taken;
    bool complete = pool.run(
        root.path(), {},
        [&](std::size_t slot, unsigned worker, const Entry& file) {
          EXPECT_LT(worker, pool.workers());
          slots[slot].push_back(file.path);
          ++worked;
        },
        [&](std::size_t slot) {
          for (auto& path : slots[slot])
            if (taken.size() < 10) taken.push_back(path);
          // Slot numbers stay below the window, so a long walk uses them again; paths left here
          // would be taken twice.
          slots[slot].clear();
          return taken.size() < 10;
        });
    EXPECT_FALSE(complete);
    ASSERT_EQ(taken.size(), 10u);
    EXPECT_EQ(taken.front(), "f1000");
    EXPECT_EQ(taken.back(), "f1009");
    // The ten files taken, plus at most one full batch for each slot of the window.
    EXPECT_LE(worked, 10 + pool.window() * ScanPool::max_batch) << threads;
  }
}

TEST(ScanPool, AFailingFileEndsTheWalkWithItsErrorAndThePoolGoesOn) {
  TempFolder root;
  put_files(root, 100);
  ScanPool pool(2);
  auto fail_at = [](const Entry& file) {
    if (file.path == "f1042") throw std::runtime_error("broken file");
  };
  EXPECT_THROW(
      {
        try {
          pool.run(root.path(), {}, [&](std::size_t, unsigned, const Entry& file) { fail_at(file); },
                   [](std::size_t) { return true; });
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "broken file");
          // Thrown again so that EXPECT_THROW sees it; the inner catch is there only to check the
          // message.
          throw;
        }
      },
      std::runtime_error);
  // The same pool serves a second walk, so an error left over from the first would show here.
  std::atomic<int> files{0};
  EXPECT_TRUE(
      pool.run(root.path(), {}, [&](std::size_t, unsigned, const Entry&) { ++files; }, [](std::size_t) { return true; }));
  EXPECT_EQ(files, 100);
}

// True once `done` holds; false after a minute, which only keeps a broken test from hanging.
bool eventually(const std::function<bool()>& done) {
  // The sleep is the loop's step, so a condition that already holds returns without waiting.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1ms))
    if (done()) return true;
  return false;
}

TEST(ScanPool, ThreadsBeyondTheKeptOnesServeAWalkAndLeaveAfterIt) {
  TempFolder root;
  put_files(root, 100);
  ScanPool pool(4, 1);
  EXPECT_EQ(pool.running_threads(), 1u);
  // The second round shows that threads which left after the first walk are started again for the
  // next.
  for (int walk = 0; walk < 2; ++walk) {
    // Each worker holds its first file until all five (four threads and the walk's
    // own) hold one: the walk has every thread there is.
    std::mutex mutex;
    std::condition_variable all_there;
    std::set<unsigned> arrived;
    bool complete = pool.run(
        root.path(), {},
        [&](std::size_t, unsigned worker, const Entry&) {
          std::unique_lock lock(mutex);
          // A worker's later files return at once; only its first one waits for the others.
          if (!arrived.insert(worker).second) return;
          all_there.notify_all();
          if (!all_there.wait_for(lock, 60s, [&] { return arrived.size() == pool.workers(); }))
            throw std::runtime_error("a worker never came");
        },
        [](std::size_t) { return true; });
    EXPECT_TRUE(complete);
    EXPECT_EQ(arrived.size(), 5u);
    // Polled, because the extra threads may still be leaving when `run` has returned.
    EXPECT_TRUE(eventually([&] { return pool.running_threads() == 1; })) << walk;
  }
}

}  // namespace
}  // namespace lumra::test
