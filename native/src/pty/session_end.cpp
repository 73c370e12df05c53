/*
 * Pairs a session's ender with its reader through one eventfd, which also carries how the exit is
 * to be reported.
 */
#include "pty/session_end.hpp"

#include <sys/eventfd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace lumra::pty {

std::expected<std::shared_ptr<SessionEnd>, std::string> SessionEnd::make() {
  platform::Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return platform::os_failure(errno);
  return std::make_shared<SessionEnd>(std::move(wake));
}

void SessionEnd::end(bool with_code) {
  // Stored before the write, so a woken reader finds it.
  with_code_ = with_code;
  (void)::eventfd_write(wake_.get(), 1);
}

}  // namespace lumra::pty
