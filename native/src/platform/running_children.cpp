#include "platform/running_children.hpp"

#include <signal.h>
#include <time.h>

namespace lumra::platform {
namespace {

// The children pump() runs that the exit must reach, each by what kill() takes to
// stop it (a group as its negative id) and a serial number, so that a slot given to
// another child meanwhile is told apart. Plain lock-free atomics in fixed tables,
// so that a signal handler can read them.
using Slot = std::atomic<std::uint64_t>;
static_assert(Slot::is_always_lock_free);
constexpr std::size_t table_slots = 256;
using RunningTable = Slot[table_slots];
// Reads (Command::read_limit) and runs (PumpOptions::ended_at_exit).
RunningTable running_reads, running_runs;
std::atomic<std::uint32_t> last_serial{0};

pid_t target_of(std::uint64_t entry) { return static_cast<pid_t>(static_cast<std::uint32_t>(entry)); }

// Whether a slot still holds the run that was stopped (its child not reaped yet).
bool still_running(const RunningTable& table, const std::uint64_t (&stopped)[table_slots]) {
  for (std::size_t i = 0; i < table_slots; ++i)
    if (stopped[i] != 0 && table[i].load() == stopped[i]) return true;
  return false;
}

}  // namespace

Running::Running(RunningKind kind, pid_t target) {
  // Never zero: a process id is not.
  std::uint64_t entry = (std::uint64_t{++last_serial} << 32) | static_cast<std::uint32_t>(target);
  for (auto& slot : kind == RunningKind::read ? running_reads : running_runs) {
    std::uint64_t empty = 0;
    if (slot.compare_exchange_strong(empty, entry)) {
      slot_ = &slot;
      return;
    }
  }
}

Running::~Running() {
  if (slot_) slot_->store(0);
}

std::size_t running_count(RunningKind kind) {
  std::size_t count = 0;
  for (const auto& slot : kind == RunningKind::read ? running_reads : running_runs)
    if (slot.load() != 0) ++count;
  return count;
}

void end_running_reads() {
  for (auto& slot : running_reads)
    if (std::uint64_t entry = slot.load(); entry != 0) ::kill(target_of(entry), SIGTERM);
}

void end_running_runs(std::chrono::milliseconds grace) {
  std::uint64_t stopped[table_slots];
  bool any = false;
  for (std::size_t i = 0; i < table_slots; ++i) {
    stopped[i] = running_runs[i].load();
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

void end_running_children() {
  end_running_reads();
  end_running_runs();
}

}  // namespace lumra::platform
