#pragma once
// The threads that read and match files for every search and replace at once.
// One walk lists the files in walk order; the pool's threads (and the walk's own
// thread, when it would otherwise wait) read and match them; the results come back
// to the walk's thread in walk order, so a run gives exactly what a serial walk
// gives. Walks take turns on the threads file by file: a newer search never waits
// behind an older one's whole walk. At most `window()` files of a walk are in
// flight, which bounds the reading ahead of a walk that stops early.
//
//   std::vector<Found> slots(pool.window());
//   pool.run(root, scope,
//            [&](std::size_t slot, unsigned worker, const text_files::Entry& file) { slots[slot] = ...; },
//            [&](std::size_t slot) { keep(slots[slot]); return !enough(); });
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fsops/text_files.hpp"

namespace lumra::fsops {

class ScanPool {
 public:
  // `threads` 0: each walk reads its files on its own thread, one after another.
  explicit ScanPool(unsigned threads);
  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  // One pool for the whole program, sized for the machine.
  static ScanPool& shared();

  // Worker numbers a walk sees run from 0 to workers() - 1, each on one thread at a time.
  unsigned workers() const { return static_cast<unsigned>(threads_.size()) + 1; }
  // Slots a walk's results go through; a slot is used again only after `take` had it.
  std::size_t window() const { return 4 * workers(); }

  using Work = std::function<void(std::size_t slot, unsigned worker, const text_files::Entry& file)>;
  using Take = std::function<bool(std::size_t slot)>;
  // Runs `work` for every file of the walk and `take` on the calling thread in walk
  // order until it answers false (then the walk stops, and false is given). An
  // exception from `work` stops the walk and is thrown here.
  bool run(const std::string& root, const text_files::Scope& scope, const Work& work, const Take& take);

 private:
  struct Job;
  void serve(unsigned worker);
  Job* next_job();
  void run_one(Job& job, std::unique_lock<std::mutex>& lock, unsigned worker);
  bool settle(Job& job, std::unique_lock<std::mutex>& lock, const Take& take, bool all);

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::vector<Job*> jobs_;
  std::size_t turn_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lumra::fsops
