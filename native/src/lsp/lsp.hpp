#pragma once
// Language-server processes: which are installed, starting one per request of the
// page, framed sends to its standard input, and stopping. Each server has two
// threads of its own: one passes every framed message of its standard output to
// the page as "lsp-message", then "lsp-exit" with the last lines of its standard
// error, which the other thread keeps. The messages themselves are the page's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/poison.hpp"
#include "platform/process.hpp"

namespace lumra::lsp {

struct Candidate {
  std::string_view program;
  std::vector<std::string> args;
};

struct Language {
  std::string_view language;  // the editor's language id
  std::vector<Candidate> candidates;  // in order of preference
};

// The built-in server table; its program names are the only ones `start` runs.
extern const std::vector<Language> SERVERS;

// One row of `lsp_servers`.
struct Server {
  std::string language;
  std::string program;
};

// A started server. Its standard input has a lock of its own: a server that stops
// reading blocks only its own sends, and the descriptor closes with the last
// reference, after a pending write has failed on the killed server. The input does
// not block, so a send on the main thread can give way instead of waiting.
struct Running {
  explicit Running(platform::Child child);
  platform::Child process;
  std::mutex writer;
  platform::Fd input;
  bool input_never_blocks = false;
};

struct LspState {
  std::atomic<std::uint64_t> next_id{0};
  Poisonable<std::map<std::uint64_t, std::shared_ptr<Running>>> servers;
};

// How long `rust-analyzer --version` may take before it counts as not installed.
inline constexpr std::chrono::milliseconds probe_limit{10'000};
// How long the end of a server's output waits for its last error lines.
inline constexpr std::chrono::milliseconds exit_grace{150};
// Lines of a server's standard error kept for its exit report.
inline constexpr std::size_t kept_error_lines = 12;

// The first installed candidate of every language, in table order.
std::vector<Server> servers(std::chrono::milliseconds probe = probe_limit);

// Starts `program` (a name of the table) in the folder `root`; the new server id.
std::expected<std::uint64_t, std::string> start(App& app, LspState& state, const std::string& root,
                                                const std::string& program);

// One framed write of `body`.
std::expected<void, std::string> send(LspState& state, std::uint64_t id, std::string_view body);
// The same without ever waiting, for the main thread: nothing when the table or the
// server's input is busy, the pipe is full or the frame too large to go whole, and
// `send` must do it elsewhere.
std::optional<std::expected<void, std::string>> send_at_once(LspState& state, std::uint64_t id, std::string_view body);

// Kills the server and forgets it; an unknown id or a poisoned lock does nothing.
void stop(LspState& state, std::uint64_t id);

// Removes and kills every server; nothing when the lock is poisoned.
void stop_all(LspState& state);

}  // namespace lumra::lsp
