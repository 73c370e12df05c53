#include "fsops/scan_pool.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>

#include "platform/thread.hpp"

namespace lumra::fsops {

struct ScanPool::Job {
  Job(const Work& work, std::size_t window) : work(work), window(window), done(window, 0) {}
  const Work& work;
  std::size_t window;
  std::deque<std::pair<std::size_t, text_files::Entry>> queue;  // by walk position
  std::vector<char> done;                                       // by slot
  std::size_t submitted = 0;
  std::size_t taken = 0;
  unsigned running = 0;
  bool stopped = false;
  std::exception_ptr failure;
  std::condition_variable changed;
};

ScanPool::ScanPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.push_back(platform::start_thread([this, i] { serve(i); }));
}

ScanPool::~ScanPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

ScanPool& ScanPool::shared() {
  // Never destroyed: a search may still run while the program exits.
  static ScanPool* pool = [] {
    unsigned cores = std::thread::hardware_concurrency();
    return new ScanPool(cores <= 1 ? 0 : std::min(cores, 8u));
  }();
  return *pool;
}

void ScanPool::serve(unsigned worker) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Job* job = nullptr;
    work_ready_.wait(lock, [&] { return stopping_ || (job = next_job()) != nullptr; });
    if (stopping_) return;
    run_one(*job, lock, worker);
  }
}

// Walks take turns: the next one after the last served that has a file waiting.
ScanPool::Job* ScanPool::next_job() {
  for (std::size_t i = 0; i < jobs_.size(); ++i) {
    std::size_t at = (turn_ + i) % jobs_.size();
    if (!jobs_[at]->queue.empty()) {
      turn_ = at + 1;
      return jobs_[at];
    }
  }
  return nullptr;
}

void ScanPool::run_one(Job& job, std::unique_lock<std::mutex>& lock, unsigned worker) {
  auto [position, file] = std::move(job.queue.front());
  job.queue.pop_front();
  ++job.running;
  const std::size_t slot = position % job.window;
  lock.unlock();
  std::exception_ptr failed;
  try {
    job.work(slot, worker, file);
  } catch (...) {
    failed = std::current_exception();
  }
  file = {};  // its folder may close here, outside the lock
  lock.lock();
  --job.running;
  job.done[slot] = 1;
  if (failed && !job.failure) {
    job.failure = failed;
    job.stopped = true;
    job.queue.clear();
  }
  job.changed.notify_all();
}

// Hands finished files over in walk order until there is room for one more (with
// `all`: until every one is handed over), reading the walk's own waiting files
// rather than sitting idle. False once the walk stopped.
bool ScanPool::settle(Job& job, std::unique_lock<std::mutex>& lock, const Take& take, bool all) {
  const unsigned own = workers() - 1;
  for (;;) {
    while (!job.stopped && job.taken < job.submitted && job.done[job.taken % job.window]) {
      const std::size_t slot = job.taken % job.window;
      job.done[slot] = 0;
      lock.unlock();
      const bool more = take(slot);
      lock.lock();
      ++job.taken;
      if (!more) job.stopped = true;
    }
    if (job.stopped) return false;
    if (all ? job.taken == job.submitted : job.submitted - job.taken < job.window) return true;
    if (!job.queue.empty())
      run_one(job, lock, own);
    else
      job.changed.wait(lock);
  }
}

bool ScanPool::run(const std::string& root, const text_files::Scope& scope, const Work& work, const Take& take) {
  Job job(work, window());
  std::unique_lock lock(mutex_);
  jobs_.push_back(&job);
  lock.unlock();
  // However the walk ends, no thread may still hold the job when it goes.
  struct Leave {
    ScanPool& pool;
    Job& job;
    std::unique_lock<std::mutex>& lock;
    ~Leave() {
      if (!lock.owns_lock()) lock.lock();
      job.stopped = true;
      job.queue.clear();
      job.changed.wait(lock, [&] { return job.running == 0; });
      std::erase(pool.jobs_, &job);
    }
  } leave{*this, job, lock};

  bool complete = text_files::list(root, scope, [&](text_files::Entry file) {
    lock.lock();
    bool room = settle(job, lock, take, false);
    if (room) job.queue.emplace_back(job.submitted++, std::move(file));
    lock.unlock();
    if (room) work_ready_.notify_one();
    return room;
  });
  lock.lock();
  if (complete) complete = settle(job, lock, take, true);
  if (job.failure) std::rethrow_exception(job.failure);
  return complete;
}

}  // namespace lumra::fsops
