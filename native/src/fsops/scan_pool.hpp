#pragma once
// The threads that read and match files for every search and replace at once.
// A walk is shared work: whichever thread finds too few files waiting lists the
// next ones in walk order and hands them out in batches; the pool's threads and
// the walk's own thread read and match them; the results come back to the walk's
// thread in walk order, so a run gives exactly what a serial walk gives. Walks
// take turns on the threads batch by batch: a newer search never waits behind an
// older one's whole walk. At most `window()` batches of a walk are out at once,
// fewer at its start; batches start at one file and grow to `max_batch` as the
// walk goes on, so a walk that soon has enough (a search at its hit limit) reads
// only a few files per worker past that point, and a long walk hands over seldom.
//
//   std::vector<std::vector<Found>> slots(pool.window());
//   pool.run(root, scope,
//            [&](std::size_t slot, unsigned worker, const text_files::Entry& file) { slots[slot].push_back(...); },
//            [&](std::size_t slot) { keep(slots[slot]); slots[slot].clear(); return !enough(); });
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fsops/text_files.hpp"
#include "platform/thread.hpp"

namespace lumra::fsops {

class ScanPool {
 public:
  // `threads` 0: each walk reads its files on its own thread, one after another.
  // The first `kept` threads start with the pool and stay; the others start with
  // a walk and leave once no walk is left, so an idle pool holds only those kept.
  ScanPool(unsigned threads, unsigned kept);
  explicit ScanPool(unsigned threads) : ScanPool(threads, threads) {}
  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  // One pool for the whole program, sized for the cores this process may run on:
  // up to 12 threads, of which 8 are kept.
  static ScanPool& shared();

  // Files handed out together at most.
  static constexpr std::size_t max_batch = 32;

  // Worker numbers a walk sees run from 0 to workers() - 1, each on one thread at a time.
  unsigned workers() const { return threads_ + 1; }
  // Threads of the pool running now.
  unsigned running_threads();
  // Slots a walk's results go through, one per batch out. Wide, so that a batch
  // slow to read (large files) does not leave the other threads idle behind it.
  std::size_t window() const { return 8 * workers(); }

  using Work = std::function<void(std::size_t slot, unsigned worker, const text_files::Entry& file)>;
  using Take = std::function<bool(std::size_t slot)>;
  // Runs `work` for every file of the walk, the files of one batch in order on one
  // thread, adding to their batch's slot; runs `take` for each slot on the calling
  // thread in walk order, which empties it for the next batch. When `take` answers
  // false the walk stops and false is given. An exception from `work` stops the
  // walk and is thrown here.
  bool run(const std::string& root, text_files::Scope scope, const Work& work, const Take& take);

 private:
  struct Job;
  void serve(unsigned worker, bool leaves);
  void start_visitors(std::unique_lock<std::mutex>& lock);
  Job* next_job();
  bool can_walk(const Job& job) const;
  bool can_list_ahead(const Job& job) const;
  bool has_work(const Job& job) const;
  bool has_room(const Job& job) const;
  std::size_t batch_size(std::size_t position) const;
  void step(Job& job, std::unique_lock<std::mutex>& lock, unsigned worker);
  void read_batch(Job& job, std::unique_lock<std::mutex>& lock, unsigned worker);
  void walk_on(Job& job, std::unique_lock<std::mutex>& lock);
  void list_ahead(Job& job, std::unique_lock<std::mutex>& lock);
  void fail(Job& job, std::exception_ptr failure);

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::vector<Job*> jobs_;
  std::size_t turn_ = 0;
  unsigned idle_ = 0;
  bool stopping_ = false;
  const unsigned threads_;
  std::vector<std::thread> kept_;
  std::vector<char> visiting_;  // by worker number past the kept ones: a thread serves as it
  platform::ThreadSet visitors_;
};

}  // namespace lumra::fsops
