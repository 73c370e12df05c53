#include "lsp/lsp.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/crash.hpp"
#include "lsp/framing.hpp"
#include "lsp/servers.hpp"
#include "platform/os_error.hpp"
#include "platform/thread.hpp"
#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::lsp {

namespace {

using platform::Stdio;

// The last lines of one server's standard error, shared by its two threads.
struct ErrorLines {
  Poisonable<std::deque<std::string>> lines;

  void add(std::string line) {
    auto held = lines.lock();
    if (!held) return;
    if ((*held)->size() == kept_error_lines) (*held)->pop_front();
    (*held)->push_back(std::move(line));
  }
  std::string joined() {
    auto held = lines.lock();
    if (!held) return "";
    std::string log;
    for (std::size_t i = 0; i < (*held)->size(); ++i) {
      if (i) log += '\n';
      log += (**held)[i];
    }
    return log;
  }
};

// A character cut by the line limit would make the kept part invalid UTF-8.
void drop_partial_character(std::string& text) {
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    std::size_t width = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    if (width > back) text.resize(text.size() - back);
    return;
  }
}

std::string without_line_end(std::string line) {
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// An endless line (progress drawn with "\r" alone) keeps only its start.
void keep_error_lines(platform::Fd errors, ErrorLines& ring) {
  StreamReader reader(std::move(errors));
  std::string line;
  for (;;) {
    auto got = reader.read_line(line, line_limit);
    if (got == StreamReader::Line::end) return;
    if (got == StreamReader::Line::overlong) {
      drop_partial_character(line);
      reader.skip_line();
    }
    if (!platform::valid_utf8(line)) return;
    ring.add(without_line_end(std::move(line)));
  }
}

void pass_messages(App& app, std::uint64_t id, platform::Fd output) {
  StreamReader reader(std::move(output));
  while (auto body = read_message(reader)) app.emit("lsp-message", Json{{"id", id}, {"body", std::move(*body)}});
}

// A crash in one server's thread is logged and ends only that thread's stream.
template <class Body>
void guarded(Body&& body) {
  try {
    body();
  } catch (...) {
    crash::record_exception(std::current_exception());
  }
}

// Threads of their own read the server's two output streams. The error lines come
// with the end of a dying server's output: the output thread waits for them, but
// never longer than the grace (a live server keeps its stderr open).
void start_readers(App& app, platform::ThreadSet& readers, std::uint64_t id, platform::Fd output,
                   platform::Fd errors) {
  auto ring = std::make_shared<ErrorLines>();
  std::promise<void> errors_done;
  auto errors_ended = errors_done.get_future();
  readers.start([ring, errors = std::move(errors), done = std::move(errors_done)](std::stop_token) mutable {
    guarded([&] { keep_error_lines(std::move(errors), *ring); });
    done.set_value();
  });
  readers.start([&app, id, ring, output = std::move(output),
                 errors_ended = std::move(errors_ended)](std::stop_token) mutable {
    guarded([&] { pass_messages(app, id, std::move(output)); });
    errors_ended.wait_for(exit_grace);
    app.emit("lsp-exit", Json{{"id", id}, {"log", ring->joined()}});
  });
}

constexpr std::string_view stopped_text = "That language server has stopped.";

std::unexpected<std::string> stopped() { return std::unexpected(std::string(stopped_text)); }

}  // namespace

Answer::~Answer() {
  if (fn_) fn_(stopped());
}

// The server's standard input does not block, so a send can try it at once; what
// cannot go at once waits in the queue for the writer thread. A frame is written
// by one of the two only while the other cannot write, so frames never interleave,
// and only when nothing is queued before it, so they keep their order. The input
// closes with the last reference, after the writer has ended.
class Running {
 public:
  explicit Running(platform::Child child);
  ~Running() { end(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  void start_writer() {
    writer_ = platform::start_jthread([this](std::stop_token stop) { guarded([&] { write_queued(stop); }); });
  }
  void send(std::string body, Answer answer);
  // Kills the server at once: the frame being written fails (or goes through), the
  // queued ones answer that the server has stopped, and the writer ends.
  void end();

 private:
  void write_queued(const std::stop_token& stop);

  platform::Child process_;
  platform::Fd input_;
  // Should the switch fail, only the server's end wakes a write that waits.
  bool input_never_blocks_ = false;
  // Readable once the writer is asked to stop: it wakes a wait for room that the
  // server's end does not (a process it started may hold the pipe open).
  platform::Fd wake_{::eventfd(0, EFD_CLOEXEC)};
  std::mutex mutex_;
  std::condition_variable_any queued_;
  struct Pending {
    std::string body;
    Answer answer;
  };
  std::deque<Pending> queue_;
  bool writing_ = false;  // the writer took the front of the queue and writes it
  bool ended_ = false;
  std::jthread writer_;  // last: joined before the rest goes
};

Running::Running(platform::Child child) : process_(std::move(child)), input_(std::move(process_.in())) {
  input_never_blocks_ = ::fcntl(input_.get(), F_SETFL, O_NONBLOCK) == 0;
}

void Running::send(std::string body, Answer answer) {
  std::unique_lock lock(mutex_);
  if (ended_) {
    lock.unlock();
    return answer(stopped());
  }
  if (queue_.empty() && !writing_ && input_never_blocks_ && body.size() < PIPE_BUF) {
    auto written = input_.write_whole_or_nothing(frame(body));
    if (!written || *written) {
      lock.unlock();
      if (!written) return answer(std::unexpected(written.error()));
      return answer({});
    }
  }
  queue_.push_back({std::move(body), std::move(answer)});
  lock.unlock();
  queued_.notify_one();
}

void Running::write_queued(const std::stop_token& stop) {
  // A server that is gone fails the write with EPIPE's text, never SIGPIPE.
  platform::SigpipeHold hold;
  std::stop_callback wake(stop, [this] { (void)::eventfd_write(wake_.get(), 1); });
  std::unique_lock lock(mutex_);
  while (queued_.wait(lock, stop, [this] { return !queue_.empty(); }) && !stop.stop_requested()) {
    Pending next = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    const int error = platform::write_all(input_.get(), frame(next.body), wake_.get());
    if (error == EPIPE) hold.raised();
    if (error == 0)
      next.answer({});
    else if (error == ECANCELED)
      next.answer(stopped());
    else
      next.answer(platform::os_failure(error));
    lock.lock();
    writing_ = false;
  }
}

void Running::end() {
  std::deque<Pending> dropped;
  {
    std::lock_guard hold(mutex_);
    ended_ = true;
    dropped.swap(queue_);
  }
  (void)process_.kill();
  (void)process_.wait();
  // After the kill, so that the frame being written fails as the server's end
  // makes it fail.
  writer_.request_stop();
  for (auto& pending : dropped) pending.answer(stopped());
}

std::expected<std::uint64_t, std::string> start(App& app, LspState& state, const std::string& root,
                                                const std::string& program) {
  const Candidate* known = known_program(program);
  if (!known) return std::unexpected(program + " isn't a language server Lumra IDE knows");
  if (!shell::which(program)) return std::unexpected(program + " isn't installed");
  auto child = shell::command(program)
                   .args(known->args)
                   .cwd(root)
                   .std_in(Stdio::piped)
                   .std_out(Stdio::piped)
                   .std_err(Stdio::piped)
                   .spawn();
  if (!child) return std::unexpected(program + ": " + child.error());
  platform::Fd output = std::move(child->out());
  platform::Fd errors = std::move(child->err());
  auto running = std::make_shared<Running>(std::move(*child));

  const std::uint64_t id = ++state.next_id;
  {
    auto table = state.servers.lock();
    if (!table) return std::unexpected(table.error());  // `running` goes, and ends the server
    (*table)->emplace(id, running);
  }
  try {
    running->start_writer();
    start_readers(app, state.readers, id, std::move(output), std::move(errors));
  } catch (const std::system_error& error) {
    // Without its threads nobody would hear from it: it must not stay (`stop`
    // does nothing on a poisoned table, hence the second end).
    stop(state, id);
    running->end();
    return platform::os_failure(error.code().value());
  }
  return id;
}

namespace {

using Found = std::expected<std::shared_ptr<Running>, std::string>;

template <class HeldTable>
Found server_in(HeldTable& table, std::uint64_t id) {
  if (!table) return std::unexpected(table.error());
  auto found = (*table)->find(id);
  if (found == (*table)->end()) return stopped();
  return found->second;
}

}  // namespace

void send(LspState& state, std::uint64_t id, std::string body, Answer answer) {
  Found running;
  {
    auto table = state.servers.lock();
    running = server_in(table, id);
  }
  if (!running) return answer(std::unexpected(running.error()));
  (*running)->send(std::move(body), std::move(answer));
}

// The table is held only to find or take entries: a server is ended outside it,
// so the main thread's sends never wait for a stop.
void stop(LspState& state, std::uint64_t id) {
  std::shared_ptr<Running> running;
  {
    auto table = state.servers.lock();
    if (!table) return;
    auto found = (*table)->find(id);
    if (found == (*table)->end()) return;
    running = std::move(found->second);
    (*table)->erase(found);
  }
  running->end();
}

void stop_all(LspState& state) {
  std::map<std::uint64_t, std::shared_ptr<Running>> taken;
  {
    auto table = state.servers.lock();
    if (!table) return;
    taken = std::exchange(**table, {});
  }
  for (auto& [id, running] : taken) running->end();
}

}  // namespace lumra::lsp
