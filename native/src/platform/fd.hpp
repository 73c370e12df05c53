#pragma once
// Owned file descriptors, the one write loop and the one bounded reader.
//
//   platform::Fd file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!file) return os_error_text(errno);
//   auto bytes = platform::read_bounded(file.get(), limit, size);   // at most limit + 1 bytes
//   if (!bytes) ...os_error_text(bytes.error())...
//   else if (bytes->size() > limit) ...the file is larger...
#include <signal.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace lumra::platform {

// "No such file or directory (os error 2)": the C-locale message and the number.
std::string os_error_text(int error_number);

// Writes everything, retrying short writes and EINTR and waiting for room in a
// non-blocking descriptor: 0, or the error number. Async-signal-safe (the crash
// handler writes with it); a write to a pipe whose reader is gone raises SIGPIPE
// unless the caller holds it back (Fd::write_all does). Once `wake` is readable
// (an eventfd, say), a write that still finds no room ends with ECANCELED; one
// that can fail otherwise (EPIPE) fails so first.
int write_all(int fd, std::string_view bytes, int wake = -1) noexcept;

// Reads from the current offset to end of file, but never more than `limit` + 1
// bytes, so that a caller can tell a larger file from one of exactly `limit`.
// `expected`, the size the caller knows of (a file's, from fstat), sizes the
// buffer once: grown piece by piece, a large file was copied and faulted in twice.
std::expected<std::string, int> read_bounded(int fd, std::size_t limit, std::size_t expected = 0);

// While it lives, a write to a pipe whose reader is gone fails with EPIPE instead
// of killing the program: SIGPIPE is held back for this thread, and one raised
// meanwhile (call raised()) is discarded.
class SigpipeHold {
 public:
  SigpipeHold();
  ~SigpipeHold();
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_, old_;
  bool already_pending_ = false;
  bool raised_ = false;
};

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void close();

  // Writes everything; a reader that is gone gives EPIPE's text, never SIGPIPE.
  std::expected<void, std::string> write_all(std::string_view bytes) const;
  // One write into a non-blocking pipe of at most PIPE_BUF bytes, which the pipe
  // takes whole or not at all: false when there was no room, never waiting.
  std::expected<bool, std::string> write_whole_or_nothing(std::string_view bytes) const;
  // Up to `limit` bytes; an empty result is end of file.
  std::expected<std::string, std::string> read_some(std::size_t limit = 65536) const;
  // Everything up to end of file.
  std::expected<std::string, std::string> read_all() const;

 private:
  int fd_ = -1;
};

}  // namespace lumra::platform
