/*
 * Moves bytes through POSIX descriptors, retrying reads and writes that a signal interrupts. The
 * free functions borrow a descriptor and return bare error numbers; Fd owns one and turns those
 * numbers into text. Both of Fd's writes hold SIGPIPE back while they run, whereas the free
 * write_all leaves that to its caller.
 */
#include "platform/fd.hpp"

#include <locale.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "platform/memory.hpp"
#include "platform/os_error.hpp"

namespace lumra::platform {

namespace {
// A read of unknown size starts with this much room.
constexpr std::size_t minimum_room = std::size_t{1} << 16;
}  // namespace

std::string os_error_text(int error_number) {
  // Created once and kept for the run, so messages stay the same whatever locale the user has set.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return std::string(strerror_l(error_number, c_locale)) + " (os error " + std::to_string(error_number) + ")";
}

int write_all(int fd, std::string_view bytes, int wake) noexcept {
  bool woken = false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A wake counts only after one more write has found no room, so room or an EPIPE that came
      // with it is noticed first.
      if (woken) return ECANCELED;
      // poll passes over a negative descriptor.
      pollfd waits[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      ::poll(waits, 2, -1);
      woken = waits[1].revents & POLLIN;
      continue;
    }
    if (n < 0) return errno;
    // Retrying a write that takes nothing and reports no error could loop forever.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<std::string, int> read_bounded(int fd, std::size_t limit, std::size_t expected) {
  // At the largest size_t, limit + 1 would wrap to 0 and nothing would be read. With a limit of
  // 100, most and room are both 101, so a result of 101 bytes means the source is larger.
  const std::size_t most = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  // One byte past the expected size, so that its end is seen without growing.
  std::size_t room = std::min(most, std::max(expected + 1, minimum_room));
  std::string bytes;
  while (bytes.size() < most) {
    // Past what was expected (the file grew): grow as a string grows.
    if (bytes.size() == room) room = std::min(most, room * 2);
    const std::size_t have = bytes.size();
    ssize_t n = 0;
    int error = 0;
    // Reads straight into the string's spare room without zeroing it first. errno is saved at
    // once, before later string work can change it, and a failed read keeps the bytes gathered so
    // far.
    bytes.resize_and_overwrite(room, [&](char* data, std::size_t) {
      if (have == 0) prefer_huge_pages(data, room);
      n = ::read(fd, data + have, room - have);
      error = errno;
      return have + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0 && error == EINTR) continue;
    if (n < 0) return std::unexpected(error);
    if (n == 0) break;
  }
  // A small read gives back the room it did not use, at the cost of a small copy.
  if (bytes.size() < minimum_room / 4) bytes.shrink_to_fit();
  return bytes;
}

SigpipeHold::SigpipeHold() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Noted before blocking, so that the destructor does not swallow a SIGPIPE that was pending
  // before this hold.
  already_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
}

SigpipeHold::~SigpipeHold() {
  // The signal must be taken while still blocked: restoring the old mask first could deliver it
  // and end the program. The zero timeout keeps this from waiting.
  if (raised_ && !already_pending_) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &none) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check, a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() { return std::exchange(fd_, -1); }

void Fd::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, std::string> Fd::write_all(std::string_view bytes) const {
  SigpipeHold hold;
  int error = platform::write_all(fd_, bytes);
  if (error == 0) return {};
  if (error == EPIPE) hold.raised();
  return os_failure(error);
}

std::expected<bool, std::string> Fd::write_whole_or_nothing(std::string_view bytes) const {
  // Only writes up to PIPE_BUF are atomic on a pipe; on Linux that is 4096 bytes, so 4097 give
  // false without an attempt.
  if (bytes.size() > PIPE_BUF) return false;
  SigpipeHold hold;
  for (;;) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0 && errno == EPIPE) hold.raised();
    // A pipe never takes part of a small write; anything else is no pipe.
    return os_failure(n < 0 ? errno : EIO);
  }
}

std::expected<std::string, std::string> Fd::read_some(std::size_t limit) const {
  std::string buffer(limit, '\0');
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), limit);
    if (n >= 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (errno != EINTR) return os_failure(errno);
  }
}

std::expected<std::string, std::string> Fd::read_all() const {
  auto all = read_bounded(fd_, std::numeric_limits<std::size_t>::max());
  if (!all) return os_failure(all.error());
  return std::move(*all);
}

}  // namespace lumra::platform
