#include "lsp/lsp.hpp"

#include <fcntl.h>
#include <limits.h>

#include <deque>
#include <future>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/crash.hpp"
#include "lsp/framing.hpp"
#include "platform/thread.hpp"
#include "platform/utf8.hpp"
#include "shell/shell.hpp"

namespace lumra::lsp {

const std::vector<Language> SERVERS = {
    {"rust", {{"rust-analyzer", {}}}},
    {"typescript", {{"typescript-language-server", {"--stdio"}}}},
    {"javascript", {{"typescript-language-server", {"--stdio"}}}},
    {"python",
     {{"pyright-langserver", {"--stdio"}}, {"basedpyright-langserver", {"--stdio"}}, {"pylsp", {}}}},
    {"go", {{"gopls", {}}}},
    {"c", {{"clangd", {}}}},
    {"cpp", {{"clangd", {}}}},
};

namespace {

using namespace std::chrono_literals;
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

void end_process(Running& running) {
  (void)running.process.kill();
  (void)running.process.wait();
}

void start_threads(App& app, std::uint64_t id, platform::Fd output, platform::Fd errors) {
  auto ring = std::make_shared<ErrorLines>();
  std::promise<void> errors_done;
  auto errors_ended = errors_done.get_future();
  platform::start_thread([ring, errors = std::move(errors), done = std::move(errors_done)]() mutable {
    guarded([&] { keep_error_lines(std::move(errors), *ring); });
    done.set_value();
  }).detach();
  platform::start_thread([&app, id, ring, output = std::move(output), errors_ended = std::move(errors_ended)]() mutable {
    guarded([&] { pass_messages(app, id, std::move(output)); });
    // A dying server's last error lines come with the end of its output: wait for
    // them, but never longer than the grace (a live server keeps its stderr open).
    errors_ended.wait_for(exit_grace);
    app.emit("lsp-exit", Json{{"id", id}, {"log", ring->joined()}});
  }).detach();
}

bool answers_version_probe(std::string_view program, std::chrono::milliseconds limit) {
  auto probe = shell::command(std::string(program))
                   .arg("--version")
                   .std_in(Stdio::null)
                   .std_out(Stdio::null)
                   .std_err(Stdio::null)
                   .group(platform::Group::own)
                   .spawn();
  if (!probe) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto status = probe->try_wait();
    if (!status) return false;
    if (*status) return (*status)->success();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  (void)probe->kill_group();
  (void)probe->wait();
  return false;
}

bool available(std::string_view program, std::chrono::milliseconds probe) {
  if (!shell::which(program)) return false;
  return program != "rust-analyzer" || answers_version_probe(program, probe);
}

const Candidate* known_program(std::string_view program) {
  for (const auto& language : SERVERS)
    for (const auto& candidate : language.candidates)
      if (candidate.program == program) return &candidate;
  return nullptr;
}

}  // namespace

std::vector<Server> servers(std::chrono::milliseconds probe) {
  std::map<std::string_view, bool> examined;
  std::vector<Server> found;
  for (const auto& language : SERVERS) {
    for (const auto& candidate : language.candidates) {
      auto [at, fresh] = examined.try_emplace(candidate.program, false);
      if (fresh) at->second = available(candidate.program, probe);
      if (!at->second) continue;
      found.push_back({std::string(language.language), std::string(candidate.program)});
      break;
    }
  }
  return found;
}

Running::Running(platform::Child child) : process(std::move(child)), input(std::move(process.in())) {
  input_never_blocks = ::fcntl(input.get(), F_SETFL, O_NONBLOCK) == 0;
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
    if (!table) {
      end_process(*running);
      return std::unexpected(table.error());
    }
    (*table)->emplace(id, running);
  }
  try {
    start_threads(app, id, std::move(output), std::move(errors));
  } catch (const std::system_error& error) {
    // Without its readers nobody would hear from it: it must not stay (`stop`
    // does nothing on a poisoned table, hence the second end).
    stop(state, id);
    end_process(*running);
    return std::unexpected(platform::os_error_text(error.code().value()));
  }
  return id;
}

namespace {

using Found = std::expected<std::shared_ptr<Running>, std::string>;

template <class HeldTable>
Found server_in(HeldTable& table, std::uint64_t id) {
  if (!table) return std::unexpected(table.error());
  auto found = (*table)->find(id);
  if (found == (*table)->end()) return std::unexpected(std::string("That language server has stopped."));
  return found->second;
}

}  // namespace

std::expected<void, std::string> send(LspState& state, std::uint64_t id, std::string_view body) {
  Found running;
  {
    auto table = state.servers.lock();
    running = server_in(table, id);
  }
  if (!running) return std::unexpected(running.error());
  const std::string framed = frame(body);
  std::lock_guard hold((*running)->writer);
  return (*running)->input.write_all(framed);
}

std::optional<std::expected<void, std::string>> send_at_once(LspState& state, std::uint64_t id, std::string_view body) {
  if (body.size() >= PIPE_BUF) return std::nullopt;
  Found running;
  {
    auto table = state.servers.try_lock();
    if (!table) return std::nullopt;
    running = server_in(*table, id);
  }
  if (!running) return std::unexpected(running.error());
  std::unique_lock hold((*running)->writer, std::try_to_lock);
  if (!hold || !(*running)->input_never_blocks) return std::nullopt;
  auto written = (*running)->input.write_whole_or_nothing(frame(body));
  if (!written) return std::unexpected(written.error());
  if (!*written) return std::nullopt;
  return std::expected<void, std::string>{};
}

void stop(LspState& state, std::uint64_t id) {
  auto table = state.servers.lock();
  if (!table) return;
  auto found = (*table)->find(id);
  if (found == (*table)->end()) return;
  end_process(*found->second);
  (*table)->erase(found);
}

void stop_all(LspState& state) {
  auto table = state.servers.lock();
  if (!table) return;
  auto taken = std::exchange(**table, {});
  for (auto& [id, running] : taken) end_process(*running);
}

}  // namespace lumra::lsp
