#include "pty/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "platform/os_error.hpp"
#include "platform/thread.hpp"
#include "shell/shell.hpp"

namespace lumra::pty {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t read_buffer_size = 16384;
// A write into a full input queue gives up after this long without progress.
constexpr auto write_stall_limit = 1s;
constexpr std::string_view closed_text = "terminal is closed";

// $0 is the program and $@ its arguments; {shell} is replaced, quoted for '…'.
constexpr std::string_view wrapper_script =
    R"script("$0" "$@"; s=$?; printf '\n\033[2m[%s exited with status %s. This shell stays open: run it again, or close the tab.]\033[0m\n' "$0" "$s"; exec '{shell}' -l)script";

// Not passed from the login shell to a program: they describe that shell itself.
constexpr std::array<std::string_view, 4> login_only = {"_", "PWD", "SHLVL", "OLDPWD"};

platform::TermSize clamped(platform::TermSize size) {
  return {std::max<std::uint16_t>(size.rows, 2), std::max<std::uint16_t>(size.cols, 10)};
}

std::string single_quoted_body(std::string_view text) {
  std::string quoted;
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted;
}

std::optional<std::string> variable(const platform::Command& command, std::string_view name) {
  for (const auto& entry : command.environment()) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> account_home() {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

std::string data_payload(std::uint32_t id, const char* bytes, std::size_t count) {
  std::string encoded(sodium_base64_ENCODED_LEN(count, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(bytes), count,
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.pop_back();  // the terminating NUL
  return "{\"id\":" + std::to_string(id) + ",\"data\":\"" + encoded + "\"}";
}

// Writes everything into the non-blocking master. A full input queue is waited
// out, failing only after `write_stall_limit` in which no byte was accepted.
std::expected<void, std::string> write_with_room(Session& session, std::string_view data) {
  std::optional<OutputGate::WriteWait> waiting;
  auto progress = Clock::now();
  while (!data.empty()) {
    ssize_t n = ::write(session.writer.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      progress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return platform::os_failure(errno);
    if (!waiting) waiting.emplace(*session.gate);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(progress + write_stall_limit - Clock::now());
    if (left <= 0ms) return platform::os_failure(EAGAIN);
    pollfd room{session.writer.get(), POLLOUT, 0};
    ::poll(&room, 1, static_cast<int>(left.count()));
  }
  return {};
}

// What the reader shares with its session in the table.
struct ReaderShares {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<OutputGate> gate;
  std::shared_ptr<SessionEnd> end;
  std::shared_ptr<platform::Child> child;
};

// The session's reader: one event per read, at the page's pace, then the exit.
void read_output(ReaderShares shares, platform::Fd reader, std::uint32_t id) {
  auto& [shared, gate, end, child] = shares;
  std::string buffer(read_buffer_size, '\0');
  for (;;) {
    gate->wait_for_page();
    pollfd ready[] = {{reader.get(), POLLIN, 0}, {end->wake(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready[1].revents != 0) break;  // ended from outside: output still unread goes with it
    ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
    if (n > 0) {
      auto count = static_cast<std::size_t>(n);
      gate->sent(count);
      shared->outlet.emit_with_receipt("pty:data", data_payload(id, buffer.data(), count),
                                       [gate, count] { gate->settled(count); });
      continue;
    }
    // The master is non-blocking: EAGAIN after a wake-up means poll again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of output, or EIO once the last process on the slave has closed it
  }
  reader.close();

  std::optional<Session> ended;
  bool with_code = false;
  if (auto sessions = shared->sessions.lock()) {
    if (auto found = (*sessions)->find(id); found != (*sessions)->end()) {
      ended.emplace(std::move(found->second));
      (*sessions)->erase(found);
      with_code = true;
    } else {
      with_code = end->with_code();
    }
  }
  Json code = nullptr;
  if (with_code)
    if (auto status = child->wait()) code = status->code().value_or(1);
  ended.reset();
  shared->outlet.emit("pty:exit", compact(Json{{"id", id}, {"code", code}}));
  // Removed by kill_all, which has ended the program: reap it all the same.
  (void)child->wait();
}

// The foreground group is read first: the shell's end clears it.
void end_session(Session& session, bool with_code) {
  (void)platform::hang_up(*session.child, session.pty.foreground_group());
  session.end->end(with_code);
  session.gate->open_for_good();
}

}  // namespace

// ---- Outlet ----

void Outlet::attach(PageHost& host) {
  std::lock_guard hold(mutex_);
  if (!closed_) host_ = &host;
}

void Outlet::close() {
  std::lock_guard hold(mutex_);
  closed_ = true;
  host_ = nullptr;
}

void Outlet::emit(std::string_view event, std::string payload_json) {
  std::lock_guard hold(mutex_);
  if (host_) host_->emit(event, std::move(payload_json));
}

void Outlet::emit_with_receipt(std::string_view event, std::string payload_json, std::function<void()> settled) {
  {
    std::lock_guard hold(mutex_);
    if (host_) return host_->emit_with_receipt(event, std::move(payload_json), std::move(settled));
  }
  settled();
}

void Outlet::run_on_main(std::function<void()> work) {
  PageHost* host = nullptr;
  {
    std::lock_guard hold(mutex_);
    host = host_;
  }
  // Outside the lock: a host may run the work at once, and the work starts sessions.
  if (host) host->run_on_main(std::move(work));
}

// ---- PtyState ----

PtyState::PtyState() = default;
PtyState::~PtyState() { shared_->outlet.close(); }

// ---- operations ----

platform::Command session_command(const std::string& shell, const SpawnRequest& request) {
  if (!request.program) {
    platform::Command command(shell);
    command.arg("-l");
    return command;
  }
  std::string script(wrapper_script);
  script.replace(script.find("{shell}"), 7, single_quoted_body(shell));
  platform::Command command("/bin/sh");
  command.args({"-c", std::move(script), *request.program}).args(request.args);
  return command;
}

std::string working_folder(const std::string& cwd, const platform::Command& command) {
  if (is_folder(cwd)) return cwd;
  for (const auto& home : {variable(command, "HOME"), account_home()})
    if (home && is_folder(*home)) return *home;
  return "/";
}

namespace {

void set_environment(platform::Command& command, bool with_program) {
  for (const auto& name : shell::inherited_agent_vars()) command.env_remove(name);
  if (with_program) {
    for (const auto& [name, value] : shell::login_env())
      if (std::ranges::find(login_only, name) == login_only.end()) command.env(name, value);
  }
  command.env("TERM", "xterm-256color")
      .env("COLORTERM", "truecolor")
      .env("TERM_PROGRAM", "LumraIDE")
      .env("LUMRA_IDE", "1")
      .env("PATH", shell::login_path());
  if (!variable(command, "LANG")) command.env("LANG", "en_US.UTF-8");
}

}  // namespace

std::expected<std::uint32_t, std::string> spawn(App& app, PtyState& state, const SpawnRequest& request) {
  auto pty = platform::Pty::open(clamped(request.size));
  if (!pty) return std::unexpected(pty.error());
  auto end = SessionEnd::make();
  if (!end) return std::unexpected(end.error());
  platform::Command command = session_command(shell::user_shell(), request);
  set_environment(command, request.program.has_value());
  command.cwd(working_folder(request.cwd, command)).terminal(pty->slave_path());
  auto started = command.spawn();
  if (!started) return std::unexpected("cannot start terminal: " + started.error());
  pty->close_slave();
  auto child = std::make_shared<platform::Child>(std::move(*started));

  // One open description behind every copy: the reader polls, the writer waits for room.
  if (::fcntl(pty->master().get(), F_SETFL, O_NONBLOCK) != 0) return platform::os_failure(errno);
  auto reader = pty->duplicate_master();
  if (!reader) return std::unexpected(reader.error());
  auto writer = pty->duplicate_master();
  if (!writer) return std::unexpected(writer.error());

  auto gate = std::make_shared<OutputGate>();
  std::uint32_t id = state.take_id();
  {
    auto sessions = state.sessions().lock();
    if (!sessions) return std::unexpected(sessions.error());
    (*sessions)->emplace(id, Session{std::move(*pty), std::move(*writer), child, gate, *end});
  }
  const auto& shared = state.shared();
  shared->outlet.attach(app.host());
  try {
    // Detached: it holds a share of all it touches, and the outlet sends nowhere once the state is gone.
    platform::start_thread(
        [shares = ReaderShares{shared, gate, *end, child}, reader = std::move(*reader), id]() mutable {
          read_output(std::move(shares), std::move(reader), id);
        })
        .detach();
  } catch (const std::system_error& error) {
    // No reader: take the session back and end its program.
    if (auto sessions = state.sessions().lock()) (*sessions)->erase(id);
    (void)platform::hang_up(*child);
    (void)child->wait();
    return platform::os_failure(error.code().value());
  }
  return id;
}

std::expected<void, std::string> write(PtyState& state, std::uint32_t id, std::string_view data) {
  auto sessions = state.sessions().lock();
  if (!sessions) return std::unexpected(sessions.error());
  auto found = (*sessions)->find(id);
  if (found == (*sessions)->end()) return std::unexpected(std::string(closed_text));
  return write_with_room(found->second, data);
}

std::expected<void, std::string> resize(PtyState& state, std::uint32_t id, platform::TermSize size) {
  auto sessions = state.sessions().lock();
  if (!sessions) return std::unexpected(sessions.error());
  auto found = (*sessions)->find(id);
  if (found == (*sessions)->end()) return std::unexpected(std::string(closed_text));
  return found->second.pty.resize(clamped(size));
}

std::expected<void, std::string> kill(PtyState& state, std::uint32_t id) {
  auto sessions = state.sessions().lock();
  if (!sessions) return std::unexpected(sessions.error());
  if (auto found = (*sessions)->find(id); found != (*sessions)->end()) {
    end_session(found->second, true);
    (*sessions)->erase(found);
  }
  return {};
}

void kill_all(PtyState& state) {
  auto sessions = state.sessions().lock();
  if (!sessions) return;
  for (auto& [id, session] : **sessions) end_session(session, false);
  (*sessions)->clear();
}

}  // namespace lumra::pty
