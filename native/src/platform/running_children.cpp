#include "platform/running_children.hpp"

#include <signal.h>
#include <time.h>

#include <utility>

namespace lumra::platform {
namespace {

// The children the exit must reach, each by what kill() takes to stop it (a group
// as its negative id) and a serial number, so that a slot given to another child
// meanwhile is told apart; a place taken for a child not started yet holds its
// serial alone. Plain lock-free atomics in fixed tables, so that a signal handler
// can read them.
using Slot = std::atomic<std::uint64_t>;
static_assert(Slot::is_always_lock_free);
constexpr std::size_t table_slots = 256;
using RunningTable = Slot[table_slots];
// Reads (Command::read_limit) and runs (Command::ended_at_exit).
RunningTable running_reads, running_runs;
std::atomic<std::uint32_t> last_serial{0};
// Set by the exit's stop of the reads: a read started after the stop walked past its
// place is stopped by its own start instead (of the two, one sees the other).
std::atomic<bool> reads_stopped{false};

RunningTable& table_of(RunningKind kind) { return kind == RunningKind::read ? running_reads : running_runs; }

// How long a stop waits, all told, for children still being started: posix_spawn
// returns once the child has its program, which a loaded machine may take a while for.
constexpr std::chrono::seconds start_patience{1};

pid_t target_of(std::uint64_t entry) { return static_cast<pid_t>(static_cast<std::uint32_t>(entry)); }
std::uint64_t entry_of(std::uint64_t serial, pid_t target) { return serial << 32 | static_cast<std::uint32_t>(target); }

// The slot's entry once it names a child (0 for none). A place whose child is still
// being started is waited for until `until`, and is then passed over (0).
std::uint64_t started_entry(const Slot& slot, std::chrono::steady_clock::time_point until) {
  const timespec pause{0, 1'000'000};
  std::uint64_t entry = slot.load();
  while (entry != 0 && target_of(entry) == 0 && std::chrono::steady_clock::now() < until) {
    ::nanosleep(&pause, nullptr);
    entry = slot.load();
  }
  return target_of(entry) == 0 ? 0 : entry;
}

std::chrono::steady_clock::time_point start_patience_ends() { return std::chrono::steady_clock::now() + start_patience; }

// Whether a slot still holds the run that was stopped (its child not reaped yet).
bool still_running(const RunningTable& table, const std::uint64_t (&stopped)[table_slots]) {
  for (std::size_t i = 0; i < table_slots; ++i)
    if (stopped[i] != 0 && table[i].load() == stopped[i]) return true;
  return false;
}

}  // namespace

Running::Running(RunningKind kind) : kind_(kind) {
  // Never zero, so that the place is never taken for an empty one.
  do serial_ = ++last_serial;
  while (serial_ == 0);
  for (auto& slot : table_of(kind)) {
    std::uint64_t empty = 0;
    if (slot.compare_exchange_strong(empty, entry_of(serial_, 0))) {
      slot_ = &slot;
      return;
    }
  }
}

Running::Running(Running&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)), serial_(other.serial_), kind_(other.kind_) {}

Running::~Running() {
  if (slot_) slot_->store(0);
}

void Running::started(pid_t target) {
  if (slot_) slot_->store(entry_of(serial_, target));
  if (kind_ == RunningKind::read && reads_stopped.load()) ::kill(target, SIGTERM);
}

std::size_t running_count(RunningKind kind) {
  std::size_t count = 0;
  for (const auto& slot : table_of(kind))
    if (target_of(slot.load()) != 0) ++count;
  return count;
}

void end_running_reads() {
  const auto until = start_patience_ends();
  for (auto& slot : running_reads)
    if (std::uint64_t entry = started_entry(slot, until); entry != 0) ::kill(target_of(entry), SIGTERM);
}

void end_running_runs(std::chrono::milliseconds grace) {
  std::uint64_t stopped[table_slots];
  bool any = false;
  const auto until = start_patience_ends();
  for (std::size_t i = 0; i < table_slots; ++i) {
    stopped[i] = started_entry(running_runs[i], until);
    if (stopped[i] == 0) continue;
    ::kill(target_of(stopped[i]), SIGTERM);
    any = true;
  }
  if (!any) return;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  const timespec pause{0, 10'000'000};
  while (still_running(running_runs, stopped) && std::chrono::steady_clock::now() < deadline) ::nanosleep(&pause, nullptr);
  // A run still in its slot is not reaped, so its number (and its group's) is still its own.
  for (std::size_t i = 0; i < table_slots; ++i)
    if (stopped[i] != 0 && running_runs[i].load() == stopped[i]) ::kill(target_of(stopped[i]), SIGKILL);
}

void end_running_reads_for_good() {
  reads_stopped.store(true);
  end_running_reads();
}

void end_running_children() {
  end_running_reads_for_good();
  end_running_runs();
}

}  // namespace lumra::platform
