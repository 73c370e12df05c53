#include "fsops/scan_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/thread.hpp"

namespace lumra::fsops {

struct ScanPool::Job {
  Job(const std::string& root, text_files::Scope scope, const Work& work, std::size_t window)
      : walk(root, std::move(scope)), work(work), window(window), done(window, 0) {}
  struct Batch {
    std::size_t position;
    std::vector<text_files::Entry> files;
  };
  text_files::Walk walk;  // listed by one thread at a time
  const Work& work;
  std::size_t window;
  std::deque<Batch> queue;
  std::vector<char> done;  // by slot
  std::size_t submitted = 0;
  std::size_t taken = 0;
  unsigned running = 0;  // threads reading or listing for the job
  bool walking = false;
  bool walked = false;
  bool waiting = false;  // the walk's own thread waits for something to change
  std::atomic<bool> stopped = false;  // also read by readers between files
  std::exception_ptr failure;
  std::condition_variable changed;
};

ScanPool::ScanPool(unsigned threads, unsigned kept) : threads_(threads), visiting_(threads - std::min(kept, threads), 0) {
  kept_.reserve(threads - visiting_.size());
  for (unsigned i = 0; i < kept_.capacity(); ++i) kept_.push_back(platform::start_thread([this, i] { serve(i, false); }));
}

ScanPool::~ScanPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : kept_) thread.join();
  visitors_.close();
}

namespace {

// The cores this process may run on, as its affinity says.
unsigned usable_cores() {
  cpu_set_t cores;
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) return static_cast<unsigned>(CPU_COUNT(&cores));
  return std::thread::hardware_concurrency();
}

}  // namespace

ScanPool& ScanPool::shared() {
  // Never destroyed: a search may still run while the program exits.
  static ScanPool* pool = [] {
    unsigned cores = usable_cores();
    return cores <= 1 ? new ScanPool(0) : new ScanPool(std::min(cores, 12u), std::min(cores, 8u));
  }();
  return *pool;
}

unsigned ScanPool::running_threads() {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(kept_.size() + std::count(visiting_.begin(), visiting_.end(), 1));
}

void ScanPool::serve(unsigned worker, bool leaves) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Job* job = next_job();
    if (stopping_ || (leaves && jobs_.empty())) break;
    if (!job) {
      ++idle_;
      work_ready_.wait(lock);
      --idle_;
      continue;
    }
    step(*job, lock, worker);
  }
  if (leaves) visiting_[worker - kept_.size()] = 0;
}

// The threads past the kept ones, for a walk that starts: those not serving now.
void ScanPool::start_visitors(std::unique_lock<std::mutex>& lock) {
  std::vector<unsigned> missing;
  for (unsigned i = 0; i < visiting_.size(); ++i) {
    if (visiting_[i]) continue;
    visiting_[i] = 1;
    missing.push_back(static_cast<unsigned>(kept_.size()) + i);
  }
  if (missing.empty()) return;
  lock.unlock();
  std::size_t started = 0;
  try {
    for (unsigned worker : missing) {
      visitors_.start([this, worker](std::stop_token) { serve(worker, true); });
      ++started;
    }
  } catch (const std::system_error&) {
    // Fewer threads then: the walk goes on with those there are.
  }
  lock.lock();
  for (std::size_t i = started; i < missing.size(); ++i) visiting_[missing[i] - kept_.size()] = 0;
}

constexpr std::size_t open_folder_limit = 64;

// Batches start small, so that a walk that soon has enough read little ahead, and
// grow to cut the hand-overs of a long walk.
std::size_t ScanPool::batch_size(std::size_t position) const {
  return std::min<std::size_t>(max_batch, 1 + position / workers());
}

// Listing goes on while there is room in the window and fewer batches wait than
// there are workers to read them.
bool ScanPool::can_walk(const Job& job) const {
  return !job.walking && !job.walked && !job.stopped && has_room(job);
}

// Room for another batch: in the window, beside the batches already waiting, and
// within the folders a walk may keep open for its files (a descriptor each). The
// window opens up as batches are taken, so that a walk stopped soon has read
// only a few files ahead.
bool ScanPool::has_room(const Job& job) const {
  const std::size_t out = std::min(job.window, 2 * workers() + job.taken);
  return job.submitted - job.taken < out && job.queue.size() < workers() &&
         job.walk.folders_held_by_entries() < open_folder_limit;
}

// Folders the walk will enter may be listed ahead while it lists on.
bool ScanPool::can_list_ahead(const Job& job) const {
  return !job.walked && !job.stopped && job.walk.can_list_ahead();
}

bool ScanPool::has_work(const Job& job) const {
  return !job.queue.empty() || can_walk(job) || can_list_ahead(job);
}

// Walks take turns: the next one after the last served that has work to give.
ScanPool::Job* ScanPool::next_job() {
  for (std::size_t i = 0; i < jobs_.size(); ++i) {
    std::size_t at = (turn_ + i) % jobs_.size();
    if (has_work(*jobs_[at])) {
      turn_ = at + 1;
      return jobs_[at];
    }
  }
  return nullptr;
}

void ScanPool::step(Job& job, std::unique_lock<std::mutex>& lock, unsigned worker) {
  if (!job.queue.empty())
    read_batch(job, lock, worker);
  else if (can_walk(job))
    walk_on(job, lock);
  else
    list_ahead(job, lock);
}

void ScanPool::fail(Job& job, std::exception_ptr failure) {
  if (!job.failure) job.failure = failure;
  job.stopped = true;
  job.queue.clear();
}

void ScanPool::read_batch(Job& job, std::unique_lock<std::mutex>& lock, unsigned worker) {
  Job::Batch batch = std::move(job.queue.front());
  job.queue.pop_front();
  ++job.running;
  const std::size_t slot = batch.position % job.window;
  lock.unlock();
  std::exception_ptr failed;
  try {
    for (const auto& file : batch.files) {
      if (job.stopped) break;
      job.work(slot, worker, file);
    }
  } catch (...) {
    failed = std::current_exception();
  }
  batch.files.clear();  // their folders may close here, outside the lock
  lock.lock();
  --job.running;
  job.done[slot] = 1;
  if (failed) fail(job, failed);
  // Only the batch next in walk order, the last one running or a failure lets the walk go on.
  if (job.waiting && (slot == job.taken % job.window || job.running == 0 || failed)) job.changed.notify_one();
}

// A few folders at a time, so that the pool's lock is not taken for each.
void ScanPool::list_ahead(Job& job, std::unique_lock<std::mutex>& lock) {
  ++job.running;
  lock.unlock();
  std::exception_ptr failed;
  try {
    for (int listed = 0; listed < 4 && !job.stopped && job.walk.list_ahead(); ++listed) {
    }
  } catch (...) {
    failed = std::current_exception();
  }
  lock.lock();
  --job.running;
  if (failed) fail(job, failed);
  if (job.waiting && (job.running == 0 || failed)) job.changed.notify_one();
}

// Lists the walk's next files, a batch at a time, handing each out at once.
void ScanPool::walk_on(Job& job, std::unique_lock<std::mutex>& lock) {
  job.walking = true;
  ++job.running;
  std::vector<text_files::Entry> files;
  while (!job.walked && !job.stopped && has_room(job)) {
    lock.unlock();
    bool ended = false;
    std::exception_ptr failed;
    try {
      while (files.size() < batch_size(job.submitted)) {
        auto file = job.walk.next();
        if (!file) {
          ended = true;
          break;
        }
        files.push_back(std::move(*file));
      }
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    if (failed) {
      fail(job, failed);
      break;
    }
    job.walked = ended;
    if (!files.empty()) {
      job.queue.push_back({job.submitted++, std::move(files)});
      files.clear();
      if (idle_ > 0) work_ready_.notify_one();
    }
  }
  job.walking = false;
  --job.running;
  if (job.waiting) job.changed.notify_one();
}

bool ScanPool::run(const std::string& root, text_files::Scope scope, const Work& work, const Take& take) {
  Job job(root, std::move(scope), work, window());
  const unsigned own = workers() - 1;
  std::unique_lock lock(mutex_);
  jobs_.push_back(&job);
  // However the walk ends, no thread may still hold the job when it goes.
  struct Leave {
    ScanPool& pool;
    Job& job;
    std::unique_lock<std::mutex>& lock;
    ~Leave() {
      if (!lock.owns_lock()) lock.lock();
      job.stopped = true;
      job.queue.clear();
      job.waiting = true;
      job.changed.wait(lock, [&] { return job.running == 0; });
      std::erase(pool.jobs_, &job);
      if (pool.jobs_.empty() && !pool.visiting_.empty()) pool.work_ready_.notify_all();
    }
  } leave{*this, job, lock};
  start_visitors(lock);

  for (;;) {
    // Finished batches go to `take` in walk order.
    while (!job.stopped && job.taken < job.submitted && job.done[job.taken % job.window]) {
      const std::size_t slot = job.taken % job.window;
      job.done[slot] = 0;
      lock.unlock();
      const bool more = take(slot);
      lock.lock();
      ++job.taken;
      if (!more) job.stopped = true;
    }
    if (job.stopped || (job.walked && job.taken == job.submitted)) break;
    if (has_work(job)) {
      step(job, lock, own);
    } else {
      job.waiting = true;
      job.changed.wait(lock);
      job.waiting = false;
    }
  }
  if (job.failure) std::rethrow_exception(job.failure);
  return !job.stopped;
}

}  // namespace lumra::fsops
