#pragma once
// Pseudo-terminals: a master and slave pair with a window size, a program started on
// the slave as a session leader (through Command::terminal), and the hang-up sequence.
//
//   auto pty = platform::Pty::open({.rows = 24, .cols = 80});
//   auto child = Command("/bin/sh").terminal(pty->slave_path()).spawn();
//   pty->close_slave();                   // the child holds the only slave now
//   pty->master() ... read and write; pty->resize({40, 120});
//   hang_up(*child, pty->foreground_group());  // SIGHUP to both groups, then SIGKILL if they will not go
//
// Every descriptor is close-on-exec, so no other child started meanwhile keeps the
// slave open (the session would then never see its end).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "platform/process.hpp"

namespace lumra::platform {

struct TermSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

class Pty {
 public:
  // The pair at that size (pixels 0); the system error text on failure.
  static std::expected<Pty, std::string> open(TermSize size);

  const Fd& master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }
  // Ours is kept open until the child has opened its own, so the master never
  // reports a hang-up before the program started.
  void close_slave() { slave_.close(); }
  std::expected<void, std::string> resize(TermSize size) const;
  // Another descriptor onto the master (close-on-exec).
  std::expected<Fd, std::string> duplicate_master() const;
  // The terminal's foreground process group, read from the master: the job that
  // job control put in a group of its own; 0 once the session leader has gone.
  pid_t foreground_group() const;

 private:
  Pty(Fd master, Fd slave, std::string slave_path)
      : master_(std::move(master)), slave_(std::move(slave)), slave_path_(std::move(slave_path)) {}
  Fd master_;
  Fd slave_;
  std::string slave_path_;
};

// How hang_up pauses between its checks; tests pass their own.
using Pause = std::function<void(std::chrono::milliseconds)>;
void sleep_for(std::chrono::milliseconds span);

// SIGHUP to the process group that the child leads (a session leader's) and to the
// group `foreground` (none when 0), then up to five checks 50 ms apart for any
// process of them, then SIGKILL to each group that has one left. The child itself is
// reaped once it has ended. The error when the hang-up cannot be sent to the child's
// group.
std::expected<void, std::string> hang_up(Child& child, pid_t foreground = 0, const Pause& pause = sleep_for);

}  // namespace lumra::platform
