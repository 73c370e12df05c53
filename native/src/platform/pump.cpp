/*
 * Drives a started child to its end, passing it the input, collecting both outputs and applying
 * the limits on time, silence and size. pump() hands over to Pumping::run(), which repeats step()
 * until nothing is left to watch or a limit ends the loop. Each step is one poll, whose findings
 * go to feed() for the input and to take() for the outputs. A failure is kept in failure_ rather
 * than returned on the spot, so that run() still closes the pipe ends and reaps the child.
 */
#include "platform/pump.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "platform/os_error.hpp"

namespace lumra::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Moment = std::optional<Clock::time_point>;

Moment after(Clock::time_point from, std::optional<std::chrono::milliseconds> span) {
  if (!span) return std::nullopt;
  return from + *span;
}

Moment earliest(Moment one, Moment other) {
  if (!one || !other) return one ? one : other;
  return std::min(*one, *other);
}

// Milliseconds for poll so that, on waking, strictly more than until `next` has passed.
int poll_wait(Moment next, Clock::time_point now) {
  if (!next) return -1;
  if (*next < now) return 0;
  // The cast drops the fraction, hence the one added: 2.4 ms left gives 3, and exactly 0 left
  // gives 1 rather than a poll that returns at once.
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count()) + 1;
}

// One run of pump(): the child's three streams and, when asked, its exit.
class Pumping {
 public:
  Pumping(Child& child, const PumpOptions& options)
      : child_(child), options_(options), pending_(options.input), start_(Clock::now()),
        deadline_(after(start_, options.time_limit)), quiet_until_(after(start_, options.read_limit)) {}

  std::expected<Output, std::string> run() {
    if (options_.drain_after_exit) watch_exit();
    if (child_.in()) {
      // With input to send, the pipe must not block: a child stuck on writing its own output would
      // leave both sides waiting for each other.
      if (pending_.empty()) child_.in().close();
      else ::fcntl(child_.in().get(), F_SETFL, O_NONBLOCK);
    }
    {
      SigpipeHold hold;
      while (!failure_ && step(hold)) {
      }
    }
    // Closed before the wait, so that a child still writing meets a broken pipe instead of
    // blocking on a full one that nobody reads.
    for (Fd* end : ends_) end->close();
    auto status = child_.wait();
    if (failure_) return std::unexpected(*failure_);
    if (!status) return std::unexpected(status.error());
    result_.status = *status;
    return std::move(result_);
  }

 private:
  void stop(int signal_number) {
    if (options_.whole_group) (void)child_.kill_group(signal_number);
    else (void)child_.kill(signal_number);
  }

  void fail(std::string text) {
    // run() goes on to wait for the child without a limit, so it has to be killed first.
    stop(SIGKILL);
    failure_ = std::move(text);
  }

  // A pidfd: readable once the child has ended, also while a helper it left holds
  // its streams. (glibc 2.36 declares pidfd_open without C linkage for C++.)
  void watch_exit() {
    exited_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, child_.id(), 0)));
    if (!exited_) fail(os_error_text(errno));
  }

  bool finished() const {
    if (child_.out() || child_.err()) return false;
    // After the exit, unsent input no longer matters; before it, an open pidfd keeps the run going
    // even when both outputs are closed.
    if (drained_by_) return true;
    return !child_.in() && !exited_;
  }

  // One poll and what it found; false once the run is over.
  bool step(SigpipeHold& hold) {
    if (finished()) return false;
    const auto now = Clock::now();
    if (drained_by_) {
      // From the exit on only the drain time counts, so its end does not set `timed_out`.
      if (now > *drained_by_) return false;
    } else if (deadline_ && now > *deadline_) {
      return time_out(SIGKILL);
    } else if (quiet_until_ && now > *quiet_until_) {
      // A silent read is stopped gently (git removes its lock files on SIGTERM).
      return time_out(SIGTERM);
    }
    pollfd watched[4];
    int which[4];
    nfds_t count = 0;
    for (int stream = 0; stream < 3; ++stream) {
      if (!*ends_[stream]) continue;
      watched[count] = {ends_[stream]->get(), static_cast<short>(stream == 0 ? POLLOUT : POLLIN), 0};
      which[count++] = stream;
    }
    // A pidfd stays readable after the exit and would wake each further poll at once.
    if (exited_ && !drained_by_) {
      watched[count] = {exited_.get(), POLLIN, 0};
      which[count++] = exit_stream;
    }
    const Moment next = drained_by_ ? drained_by_ : earliest(deadline_, quiet_until_);
    int ready = ::poll(watched, count, poll_wait(next, now));
    if (ready < 0 && errno == EINTR) return true;
    if (ready < 0) {
      // Nothing more can be read: end the child rather than spin on a failing poll.
      fail(os_error_text(errno));
      return false;
    }
    for (nfds_t i = 0; i < count && !failure_; ++i) {
      if (!watched[i].revents) continue;
      if (which[i] == exit_stream) drained_by_ = Clock::now() + *options_.drain_after_exit;
      else if (which[i] == 0) feed(hold);
      else take(which[i]);
    }
    return true;
  }

  bool time_out(int signal_number) {
    stop(signal_number);
    result_.timed_out = true;
    return false;
  }

  void feed(SigpipeHold& hold) {
    Fd& end = child_.in();
    ssize_t n = ::write(end.get(), pending_.data(), pending_.size());
    if (n > 0) pending_.remove_prefix(static_cast<std::size_t>(n));
    if (n < 0 && errno == EPIPE) hold.raised();
    // A partial write keeps the end open: if 65536 of 100000 bytes are taken, 34464 wait for the
    // next POLLOUT.
    if (pending_.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) end.close();
  }

  void take(int stream) {
    Fd& end = *ends_[stream];
    auto chunk = end.read_some();
    if (!chunk || chunk->empty()) {
      end.close();
      return;
    }
    std::string& sink = stream == 1 ? result_.out : result_.err;
    sink += *chunk;
    // Exactly `bytes` still passes; one byte more fails the run.
    if (options_.cap && sink.size() > options_.cap->bytes) fail(std::string(options_.cap->too_large));
    // Output on either stream restarts the silence limit.
    if (options_.read_limit) quiet_until_ = Clock::now() + *options_.read_limit;
  }

  static constexpr int exit_stream = 3;
  Child& child_;
  const PumpOptions& options_;
  Fd* ends_[3] = {&child_.in(), &child_.out(), &child_.err()};
  std::string_view pending_;
  const Clock::time_point start_;
  const Moment deadline_;
  Moment quiet_until_, drained_by_;
  Fd exited_;
  std::optional<std::string> failure_;
  Output result_;
};

}  // namespace

std::expected<Output, std::string> pump(Child& child, const PumpOptions& options) {
  return Pumping(child, options).run();
}

}  // namespace lumra::platform
