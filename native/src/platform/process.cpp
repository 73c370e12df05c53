#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/os_error.hpp"

extern char** environ;

namespace lumra::platform {
namespace {

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool executable_file(const std::string& path, bool& seen) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  seen = true;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

struct Pipe {
  Fd parent, child;
};

// `for_child_reading`: the child reads its end (standard input).
std::expected<Pipe, std::string> make_pipe(bool for_child_reading) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return os_failure(errno);
  Fd read_end(ends[0]), write_end(ends[1]);
  if (for_child_reading) return Pipe{std::move(write_end), std::move(read_end)};
  return Pipe{std::move(read_end), std::move(write_end)};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (auto& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// The children pump() runs that the exit must reach, each by what kill() takes to
// stop it (a group as its negative id) and a serial number, so that a slot given to
// another child meanwhile is told apart. Plain lock-free atomics in fixed tables,
// so that a signal handler can read them.
using Slot = std::atomic<std::uint64_t>;
static_assert(Slot::is_always_lock_free);
constexpr std::size_t table_slots = 256;
using RunningTable = Slot[table_slots];
// Reads (Command::read_limit) and runs (PumpOptions::ended_at_exit).
RunningTable running_reads, running_runs;
std::atomic<std::uint32_t> last_serial{0};

pid_t target_of(std::uint64_t entry) { return static_cast<pid_t>(static_cast<std::uint32_t>(entry)); }

// A child's place in a table while it runs; a full table leaves it out (a read
// still has its limit, a run its own; only the exit does not stop it).
class Running {
 public:
  Running(RunningTable& table, pid_t target) {
    // Never zero: a process id is not.
    std::uint64_t entry = (std::uint64_t{++last_serial} << 32) | static_cast<std::uint32_t>(target);
    for (auto& slot : table) {
      std::uint64_t empty = 0;
      if (slot.compare_exchange_strong(empty, entry)) {
        slot_ = &slot;
        return;
      }
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (slot_) slot_->store(0);
  }

 private:
  Slot* slot_ = nullptr;
};

// Whether a slot still holds the run that was stopped (its child not reaped yet).
bool still_running(const RunningTable& table, const std::uint64_t (&stopped)[table_slots]) {
  for (std::size_t i = 0; i < table_slots; ++i)
    if (stopped[i] != 0 && table[i].load() == stopped[i]) return true;
  return false;
}

}  // namespace

void end_running_reads() {
  for (auto& slot : running_reads)
    if (std::uint64_t entry = slot.load(); entry != 0) ::kill(target_of(entry), SIGTERM);
}

void end_running_runs(std::chrono::milliseconds grace) {
  std::uint64_t stopped[table_slots];
  bool any = false;
  for (std::size_t i = 0; i < table_slots; ++i) {
    stopped[i] = running_runs[i].load();
    if (stopped[i] == 0) continue;
    ::kill(target_of(stopped[i]), SIGTERM);
    any = true;
  }
  if (!any) return;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  const timespec pause{0, 10'000'000};
  while (still_running(running_runs, stopped) && std::chrono::steady_clock::now() < deadline) ::nanosleep(&pause, nullptr);
  // A run still in its slot is not reaped, so its number (and its group's) is still its own.
  for (std::size_t i = 0; i < table_slots; ++i)
    if (stopped[i] != 0 && running_runs[i].load() == stopped[i]) ::kill(target_of(stopped[i]), SIGKILL);
}

void end_running_children() {
  end_running_reads();
  end_running_runs();
}

// --- ExitStatus ---

bool ExitStatus::success() const { return code() == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

// --- Child ---

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), in_(std::move(other.in_)), out_(std::move(other.out_)), err_(std::move(other.err_)),
      status_(other.status_) {}

// Waits without reaping first, so that kill() (under the same lock) never signals
// a process id the system may already have given to someone else.
std::optional<ExitStatus> Child::reap(bool block) {
  {
    std::lock_guard hold(mutex_);
    if (status_) return status_;
  }
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) != 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category());
  }
  if (info.si_pid == 0) return std::nullopt;
  std::lock_guard hold(mutex_);
  if (!status_) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category());
    }
    status_ = ExitStatus{raw};
  }
  return status_;
}

std::expected<ExitStatus, std::string> Child::wait() {
  try {
    return *reap(true);
  } catch (const std::system_error& error) {
    return os_failure(error.code().value());
  }
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  try {
    return reap(false);
  } catch (const std::system_error& error) {
    return os_failure(error.code().value());
  }
}

std::expected<void, std::string> Child::kill(int signal_number) {
  std::lock_guard hold(mutex_);
  if (status_) return {};
  if (::kill(pid_, signal_number) != 0) return os_failure(errno);
  return {};
}

std::expected<void, std::string> Child::kill_group(int signal_number) {
  std::lock_guard hold(mutex_);
  // Once the leader is reaped its number may be reused, by a group too.
  if (status_) return {};
  if (::kill(-pid_, signal_number) != 0 && errno != ESRCH) return os_failure(errno);
  return {};
}

// --- Command ---

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::cwd(std::string folder) {
  cwd_ = std::move(folder);
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  removed_.erase(name);
  set_[std::move(name)] = std::move(value);
  return *this;
}

Command& Command::env_remove(const std::string& name) {
  set_.erase(name);
  removed_.insert(name);
  return *this;
}

Command& Command::std_in(Stdio how) {
  in_ = how;
  return *this;
}

Command& Command::std_out(Stdio how) {
  out_ = how;
  return *this;
}

Command& Command::std_err(Stdio how) {
  err_ = how;
  return *this;
}

Command& Command::input(std::string bytes) {
  input_ = std::move(bytes);
  return *this;
}

Command& Command::group(Group how) {
  group_ = how;
  return *this;
}

Command& Command::read_limit(std::chrono::milliseconds quiet) {
  read_limit_ = quiet;
  return *this;
}

Command& Command::terminal(std::string slave_path) {
  terminal_ = std::move(slave_path);
  return *this;
}

std::vector<std::string> Command::environment() const {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string name(variable_name(*entry));
    if (removed_.contains(name) || set_.contains(name)) continue;
    entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : set_) entries.push_back(name + "=" + value);
  return entries;
}

std::expected<std::string, std::string> Command::executable() const {
  if (program_.find('/') != std::string::npos) return program_;
  if (program_.empty()) return os_failure(ENOENT);
  std::string search = "/bin:/usr/bin";  // the C library's default when PATH is unset
  if (auto set = set_.find("PATH"); set != set_.end())
    search = set->second;
  else if (const char* own = std::getenv("PATH"); own && !removed_.contains("PATH"))
    search = own;
  bool seen = false;
  for (std::size_t start = 0;;) {
    std::size_t end = search.find(':', start);
    std::string folder = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program_;
    if (executable_file(candidate, seen)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return os_failure(seen ? EACCES : ENOENT);
}

bool Command::passable() const {
  auto clean = [](const std::string& text) { return text.find('\0') == std::string::npos; };
  if (!clean(program_) || (cwd_ && !clean(*cwd_)) || (terminal_ && !clean(*terminal_))) return false;
  for (const auto& value : args_)
    if (!clean(value)) return false;
  for (const auto& [name, value] : set_)
    if (!clean(name) || !clean(value) || name.find('=') != std::string::npos) return false;
  return true;
}

std::expected<Child, std::string> Command::start(Stdio in, Stdio out, Stdio err) const {
  // A NUL would cut a text short and start something other than what was asked.
  if (!passable()) return os_failure(EINVAL);
  auto path = executable();
  if (!path) return std::unexpected(path.error());

  SpawnSetup setup;
  Fd parent_ends[3];
  Fd child_ends[3];
  const Stdio chosen[3] = {in, out, err};
  if (terminal_) {
    // Opened in the child's new session, the slave becomes its controlling terminal.
    posix_spawn_file_actions_addopen(&setup.actions, 0, terminal_->c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
  }
  for (int stream = 0; stream < 3 && !terminal_; ++stream) {
    if (chosen[stream] == Stdio::piped) {
      auto pipe = make_pipe(stream == 0);
      if (!pipe) return std::unexpected(pipe.error());
      parent_ends[stream] = std::move(pipe->parent);
      child_ends[stream] = std::move(pipe->child);
      posix_spawn_file_actions_adddup2(&setup.actions, child_ends[stream].get(), stream);
    } else if (chosen[stream] == Stdio::null) {
      posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (cwd_) posix_spawn_file_actions_addchdir_np(&setup.actions, cwd_->c_str());

  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attributes, &signals);
  sigfillset(&signals);
  sigdelset(&signals, SIGKILL);
  sigdelset(&signals, SIGSTOP);
  posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group_ == Group::new_session || terminal_) flags |= POSIX_SPAWN_SETSID;
  if (group_ == Group::own && !terminal_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<std::string> argv_texts{program_};
  argv_texts.insert(argv_texts.end(), args_.begin(), args_.end());
  std::vector<std::string> env_texts = environment();
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  pid_t pid = 0;
  int failed = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (failed != 0) return os_failure(failed);
  return Child(pid, std::move(parent_ends[0]), std::move(parent_ends[1]), std::move(parent_ends[2]));
}

std::expected<Child, std::string> Command::spawn() const {
  return start(in_.value_or(Stdio::inherit), out_.value_or(Stdio::inherit), err_.value_or(Stdio::inherit));
}

std::expected<ExitStatus, std::string> Command::status() const {
  auto child = spawn();
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

std::expected<Output, std::string> Command::output(std::optional<std::chrono::milliseconds> limit) const {
  auto child = start(input_ ? Stdio::piped : in_.value_or(Stdio::null), out_.value_or(Stdio::piped),
                     err_.value_or(Stdio::piped));
  if (!child) return std::unexpected(child.error());
  return pump(*child, {.input = input_ ? std::string_view(*input_) : std::string_view(),
                       .time_limit = limit,
                       .read_limit = read_limit_,
                       .whole_group = group_ != Group::ours || terminal_});
}

// --- pump ---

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
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count()) + 1;
}

// One run of pump(): the child's three streams and, when asked, its exit.
class Pumping {
 public:
  Pumping(Child& child, const PumpOptions& options)
      : child_(child), options_(options), pending_(options.input), start_(Clock::now()),
        deadline_(after(start_, options.time_limit)), quiet_until_(after(start_, options.read_limit)) {}

  std::expected<Output, std::string> run() {
    const pid_t target = options_.whole_group ? -child_.id() : child_.id();
    if (options_.read_limit) read_.emplace(running_reads, target);
    if (options_.ended_at_exit) run_.emplace(running_runs, target);
    if (options_.drain_after_exit) watch_exit();
    if (child_.in()) {
      if (pending_.empty()) child_.in().close();
      else ::fcntl(child_.in().get(), F_SETFL, O_NONBLOCK);
    }
    {
      SigpipeHold hold;
      while (!failure_ && step(hold)) {
      }
    }
    for (Fd* end : ends_) end->close();
    // Out of the tables before the reaping frees its number for reuse.
    read_.reset();
    run_.reset();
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
    if (drained_by_) return true;
    return !child_.in() && !exited_;
  }

  // One poll and what it found; false once the run is over.
  bool step(SigpipeHold& hold) {
    if (finished()) return false;
    const auto now = Clock::now();
    if (drained_by_) {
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
    if (options_.cap && sink.size() > options_.cap->bytes) fail(std::string(options_.cap->too_large));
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
  std::optional<Running> read_, run_;
  std::optional<std::string> failure_;
  Output result_;
};

}  // namespace

std::expected<Output, std::string> pump(Child& child, const PumpOptions& options) {
  return Pumping(child, options).run();
}

}  // namespace lumra::platform
