#pragma once
// The children that the program's exit or crash must end: reads it started on its
// own (Command::read_limit) and runs nobody waits for once it is gone
// (PumpOptions::ended_at_exit). pump() enters each in a fixed table of lock-free
// atomics while it runs, so that a signal handler can walk them.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lumra::platform {

// Which of the tables: the one end_running_reads() stops, or end_running_runs().
enum class RunningKind { read, run };

// A child's place in a table while it runs, by what kill() takes to stop it (a
// group as its negative id); a full table leaves it out (a read still has its
// limit, a run its own; only the exit does not stop it).
class Running {
 public:
  Running(RunningKind kind, pid_t target);
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();

 private:
  std::atomic<std::uint64_t>* slot_ = nullptr;
};

// How many children the table holds now: a child is entered once pump() starts on
// it, which may be after the child has begun to run.
std::size_t running_count(RunningKind kind);

// SIGTERM to every read (Command::read_limit) still running in output(), to its
// group when it has one of its own. Safe in a signal handler: for the exit and
// crash paths. A read that ends meanwhile is left alone.
void end_running_reads();

// SIGTERM to every run (PumpOptions::ended_at_exit) still running in pump(), to its
// group with `whole_group`, then SIGKILL to those still running after `grace`;
// returns once they ended or were killed. Safe in a signal handler.
void end_running_runs(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

// The exit's and the crash's stop: end_running_reads(), then end_running_runs().
void end_running_children();

}  // namespace lumra::platform
