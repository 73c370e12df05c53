#pragma once
// The one loop that feeds a child and reads its output: output() runs it, and so
// does a caller that started the child itself and needs more say in how it ends.
//
//   auto ran = platform::pump(*child, {.input = prompt, .time_limit = 240s, .drain_after_exit = 2s});
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace lumra::platform {

// How pump() runs a child: what it feeds, when it gives up and how it stops it.
struct PumpOptions {
  // Written to the child's standard input (when piped), which is then closed; a
  // child that stops reading just ends its input.
  std::string_view input = {};
  // Past `bytes` on one output stream the child is killed and the run fails with `too_large`.
  struct Cap {
    std::size_t bytes;
    std::string_view too_large;
  };
  std::optional<Cap> cap = {};
  // A child still running after this long is killed and `timed_out` set.
  std::optional<std::chrono::milliseconds> time_limit = {};
  // As Command::read_limit: SIGTERM once the child has written nothing for this
  // long (`timed_out` set).
  std::optional<std::chrono::milliseconds> read_limit = {};
  // Watches the child's exit itself: once it has ended, a helper it left holding
  // its output streams may keep them open this long before what was read is used.
  std::optional<std::chrono::milliseconds> drain_after_exit = {};
  // Stops go to the child's whole process group (a child started with its own).
  bool whole_group = false;
};

// Feeds the input and reads both piped output streams in one poll loop until they
// close (or, with `drain_after_exit`, the child has ended and they closed or the
// drain time is up), a limit passes or a stream grows too large; then closes the
// pipe ends and reaps the child. SIGPIPE is held back meanwhile.
std::expected<Output, std::string> pump(Child& child, const PumpOptions& options);

}  // namespace lumra::platform
