#pragma once
// The children that the program's exit or crash must end: reads it started on its
// own (Command::read_limit) and runs nobody waits for once it is gone
// (Command::ended_at_exit). Each has its place in a fixed table of lock-free
// atomics from just before it is started until it is reaped, so that a signal
// handler can walk them and no stop can come between a child's start and its entry.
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
  // Taken just before the child is started: a stop that finds the place before
  // started() waits (a little while at most) for the child's number.
  explicit Running(RunningKind kind);
  Running(Running&& other) noexcept;
  Running& operator=(Running&&) = delete;
  Running(const Running&) = delete;
  ~Running();
  void started(pid_t target);

 private:
  std::atomic<std::uint64_t>* slot_ = nullptr;
  std::uint64_t serial_ = 0;
  RunningKind kind_;
};

// How many started children the table holds now (a place taken for a child still
// being started is not counted).
std::size_t running_count(RunningKind kind);

// SIGTERM to every read (Command::read_limit) still running, to its group when it
// has one of its own. Safe in a signal handler: for the exit and crash paths. A
// read that ends meanwhile is left alone.
void end_running_reads();

// The exit's stop of the reads: end_running_reads(), and a read that starts
// afterwards is stopped as it starts. Safe in a signal handler.
void end_running_reads_for_good();

// SIGTERM to every run (Command::ended_at_exit) still running, to its group when
// it has one of its own, then SIGKILL to those still running after `grace`;
// returns once they ended or were killed. Safe in a signal handler.
void end_running_runs(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

// The crash's stop: end_running_reads_for_good(), then end_running_runs().
void end_running_children();

}  // namespace lumra::platform
