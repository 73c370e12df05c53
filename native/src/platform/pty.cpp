#include "platform/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/os_error.hpp"

namespace lumra::platform {
namespace {

constexpr int hang_up_checks = 5;
constexpr std::chrono::milliseconds hang_up_pause{50};

int set_size(int fd, TermSize size) {
  winsize window{};
  window.ws_row = size.rows;
  window.ws_col = size.cols;
  return ::ioctl(fd, TIOCSWINSZ, &window);
}

// A leader's number stays its group's while any member lives, also once the
// leader is reaped, so these reach only the processes of the session.
std::expected<void, std::string> signal_group(pid_t group, int signal_number) {
  if (::kill(-group, signal_number) != 0 && errno != ESRCH) return os_failure(errno);
  return {};
}

bool group_is_gone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

bool groups_are_gone(Child& child, pid_t foreground) {
  (void)child.try_wait();  // a leader that has ended counts as a member until it is reaped
  return group_is_gone(child.id()) && (foreground == 0 || group_is_gone(foreground));
}

}  // namespace

std::expected<Pty, std::string> Pty::open(TermSize size) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return os_failure(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return os_failure(errno);
  char name[128];
  if (int failed = ::ptsname_r(master.get(), name, sizeof name); failed != 0) return os_failure(failed);
  if (set_size(master.get(), size) != 0) return os_failure(errno);
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return os_failure(errno);
  return Pty(std::move(master), std::move(slave), name);
}

std::expected<void, std::string> Pty::resize(TermSize size) const {
  if (set_size(master_.get(), size) != 0) return os_failure(errno);
  return {};
}

std::expected<Fd, std::string> Pty::duplicate_master() const {
  Fd copy(::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return os_failure(errno);
  return copy;
}

pid_t Pty::foreground_group() const {
  pid_t group = ::tcgetpgrp(master_.get());
  return group > 0 ? group : 0;
}

void sleep_for(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }

std::expected<void, std::string> hang_up(Child& child, pid_t foreground, const Pause& pause) {
  if (foreground == child.id()) foreground = 0;
  if (auto sent = signal_group(child.id(), SIGHUP); !sent) return sent;
  // The foreground job may run a program of another user (sudo): not reaching it is no failure.
  if (foreground != 0) (void)signal_group(foreground, SIGHUP);
  for (int check = 1;; ++check) {
    if (groups_are_gone(child, foreground)) return {};
    if (check == hang_up_checks) break;
    pause(hang_up_pause);
  }
  if (foreground != 0 && !group_is_gone(foreground)) (void)signal_group(foreground, SIGKILL);
  return signal_group(child.id(), SIGKILL);
}

}  // namespace lumra::platform
