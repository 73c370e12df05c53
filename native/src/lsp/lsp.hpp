#pragma once
// Running language servers: starting one per request of the page, framed sends to
// its standard input, and stopping. Each server has three threads of its own: one
// passes every framed message of its standard output to the page as
// "lsp-message", then "lsp-exit" with the last lines of its standard error, which
// the second keeps; the third writes what could not go at once. The messages
// themselves are the page's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/app.hpp"
#include "core/poison.hpp"
#include "platform/thread.hpp"

namespace lumra::lsp {

// A started server: its process, its standard input and the sends queued for
// it (in lsp.cpp).
class Running;

// How a send ended, null or its error text, given exactly once and from any
// thread; one dropped unanswered (by a crash on its way) answers "That language
// server has stopped.".
class Answer {
 public:
  using Fn = std::function<void(std::expected<void, std::string>)>;
  explicit Answer(Fn fn) : fn_(std::move(fn)) {}
  Answer(Answer&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  Answer& operator=(Answer&&) = delete;
  ~Answer();
  void operator()(std::expected<void, std::string> result) { std::exchange(fn_, nullptr)(std::move(result)); }

 private:
  Fn fn_;
};

struct LspState {
  // First, so it goes last: the servers below are killed before the threads that
  // read their output are joined.
  platform::ThreadSet readers;
  std::atomic<std::uint64_t> next_id{0};
  Poisonable<std::map<std::uint64_t, std::shared_ptr<Running>>> servers;
};

// How long the end of a server's output waits for its last error lines.
inline constexpr std::chrono::milliseconds exit_grace{150};
// Lines of a server's standard error kept for its exit report.
inline constexpr std::size_t kept_error_lines = 12;

// Starts `program` (a name of the server table, servers.hpp) in the folder `root`;
// the new server id.
std::expected<std::uint64_t, std::string> start(App& app, LspState& state, const std::string& root,
                                                const std::string& program);

// Sends `body` framed, in one piece and in the order of the calls for one server,
// without ever waiting on the server: answered before it returns when nothing is
// queued for the server and the frame goes whole into its pipe (or the send is
// refused), else queued for the server's own writer thread, which waits for room
// and answers once the frame is written.
void send(LspState& state, std::uint64_t id, std::string body, Answer answer);

// Kills the server and forgets it; its queued sends answer that it has stopped.
// An unknown id or a poisoned lock does nothing.
void stop(LspState& state, std::uint64_t id);

// Removes and kills every server; nothing when the lock is poisoned.
void stop_all(LspState& state);

}  // namespace lumra::lsp
