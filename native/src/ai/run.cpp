#include "ai/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/crash.hpp"
#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::ai {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Fd;

constexpr std::size_t max_error_characters = 2000;

// Milliseconds to wait for poll so that, on waking, strictly more than `left` has passed.
int poll_wait(Clock::duration left) {
  if (left < Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
}

struct Collected {
  std::string out, err;
  bool timed_out = false;
};

// Reads both streams and feeds the input until the tool has ended and its streams
// are closed (or the drain time is up), the time limit passes, or a stream grows
// too large. The tool is not reaped here, so its group id stays ours to signal.
std::expected<Collected, std::string> collect(platform::Child& tool, const Fd& exited, std::string_view input,
                                              const RunLimits& limits) {
  Collected got;
  Fd* ends[3] = {&tool.in(), &tool.out(), &tool.err()};
  std::string* sinks[3] = {nullptr, &got.out, &got.err};
  if (tool.in()) ::fcntl(tool.in().get(), F_SETFL, O_NONBLOCK);
  const auto start = Clock::now();
  std::optional<Clock::time_point> ended;
  for (;;) {
    pollfd watched[4];
    int which[4];
    nfds_t count = 0;
    for (int stream = 0; stream < 3; ++stream) {
      if (!*ends[stream]) continue;
      watched[count] = {ends[stream]->get(), static_cast<short>(stream == 0 ? POLLOUT : POLLIN), 0};
      which[count++] = stream;
    }
    if (!ended) {
      watched[count] = {exited.get(), POLLIN, 0};
      which[count++] = 3;
    } else if (!tool.out() && !tool.err()) {
      return got;
    }
    const auto now = Clock::now();
    if (!ended && now - start > limits.total) {
      (void)tool.kill_group();
      got.timed_out = true;
      return got;
    }
    if (ended && now - *ended > limits.drain) return got;
    int ready = ::poll(watched, count, poll_wait(ended ? *ended + limits.drain - now : start + limits.total - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      int error = errno;
      (void)tool.kill_group();
      return std::unexpected(platform::os_error_text(error));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (!watched[i].revents) continue;
      if (which[i] == 3) {
        ended = Clock::now();
        continue;
      }
      Fd& end = *ends[which[i]];
      if (which[i] == 0) {
        ssize_t n = ::write(end.get(), input.data(), input.size());
        if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
        // A tool that stops reading is its own business: the input just ends.
        if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) end.close();
        continue;
      }
      auto chunk = end.read_some();
      if (!chunk || chunk->empty()) {
        end.close();
        continue;
      }
      *sinks[which[i]] += *chunk;
      if (sinks[which[i]]->size() > max_tool_output) {
        (void)tool.kill_group();
        return std::unexpected(std::string(output_too_large_text));
      }
    }
  }
}

std::string failure_text(const std::string& out, const std::string& err) {
  std::string text = shell::trim_white_space(err);
  if (text.empty()) text = shell::trim_white_space(out);
  return first_characters(text, max_error_characters);
}

}  // namespace

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    bool starts_character = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    if (starts_character && seen++ == count) return std::string(text.substr(0, at));
  }
  return std::string(text);
}

std::expected<std::string, std::string> run_with_input(platform::Command tool, std::optional<std::string> input,
                                                       const RunLimits& limits) {
  using platform::Stdio;
  tool.std_in(input ? Stdio::piped : Stdio::null).std_out(Stdio::piped).std_err(Stdio::piped);
  tool.group(platform::Group::own);
  auto child = tool.spawn();
  if (!child) return std::unexpected("cannot start " + crash::quote_message(tool.program()) + ": " + child.error());

  // Readable once the tool has ended, also while a helper it left holds its streams.
  // (glibc 2.36 declares pidfd_open without C linkage for C++.)
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, child->id(), 0)));
  std::expected<Collected, std::string> got = std::unexpected(platform::os_error_text(errno));
  if (exited)
    got = collect(*child, exited, input ? std::string_view(*input) : std::string_view(), limits);
  else
    (void)child->kill_group();
  for (Fd* end : {&child->in(), &child->out(), &child->err()}) end->close();
  auto status = child->wait();
  if (!got) return std::unexpected(got.error());
  if (!status) return std::unexpected(status.error());
  if (got->timed_out) return std::unexpected(std::string(timed_out_text));
  std::string out = platform::make_valid_utf8(got->out);
  if (status->success()) return out;
  return std::unexpected(failure_text(out, platform::make_valid_utf8(got->err)));
}

}  // namespace lumra::ai
