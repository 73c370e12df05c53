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

// The leader's number stays its group's while any member lives, also once the
// leader is reaped, so these reach only the processes it started.
std::expected<void, std::string> signal_group(const Child& child, int signal_number) {
  if (::kill(-child.id(), signal_number) != 0 && errno != ESRCH) return os_failure(errno);
  return {};
}

bool group_is_gone(Child& child) {
  (void)child.try_wait();  // a leader that has ended counts as a member until it is reaped
  return ::kill(-child.id(), 0) != 0 && errno == ESRCH;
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

void sleep_for(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }

std::expected<void, std::string> hang_up(Child& child, const Pause& pause) {
  if (auto sent = signal_group(child, SIGHUP); !sent) return sent;
  for (int check = 1;; ++check) {
    if (group_is_gone(child)) return {};
    if (check == hang_up_checks) break;
    pause(hang_up_pause);
  }
  return signal_group(child, SIGKILL);
}

}  // namespace lumra::platform
