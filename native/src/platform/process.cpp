/*
 * Turns a described command into a running child and follows it to its end. The settings gathered
 * in a Command take effect in start(), which resolves the program, prepares streams, signals and
 * process group, and calls posix_spawn. The resulting Child owns the process id and our pipe ends.
 * Waiting and signalling meet at its mutex and stored status: once that status is set, the id is
 * no longer used. output() hands the child to pump(), while spawn() leaves reading and waiting to
 * the caller.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/pump.hpp"

extern char** environ;

namespace lumra::platform {
namespace {

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// `seen` is set for a regular file even when it cannot be run, which lets executable() tell
// "permission denied" from "not found". AT_EACCESS checks with the effective ids, the ones exec
// goes by.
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

// Frees both spawn objects on every way out of start(), including the early returns for a failed
// pipe or spawn.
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

// The pointers lead into `texts`, which must stay alive and unchanged until posix_spawn has
// returned. The null at the end is how the callee finds the length.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (auto& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace

// --- ExitStatus ---

bool ExitStatus::success() const { return code() == 0; }

// None for a child ended by a signal, so success() is false then: an empty optional never equals
// 0.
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
      read_entry_(std::move(other.read_entry_)), run_entry_(std::move(other.run_entry_)), status_(other.status_) {}

// Waits without reaping first, so that kill() (under the same lock) never signals
// a process id the system may already have given to someone else.
std::optional<ExitStatus> Child::reap(bool block) {
  {
    std::lock_guard hold(mutex_);
    if (status_) return status_;
  }
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  // The lock is not held here, or a kill() from another thread would have to wait for the very
  // exit it is meant to cause.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) != 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category());
  }
  // With WNOHANG, waitid also returns 0 when the child is still running; the zero left in si_pid
  // is what tells the two apart.
  if (info.si_pid == 0) return std::nullopt;
  std::lock_guard hold(mutex_);
  // Another thread may have reaped the child between the two locks; its stored status is then the
  // answer, as a second waitpid would find no child.
  if (!status_) {
    // Out of the tables before the reaping frees its number for reuse.
    read_entry_.reset();
    run_entry_.reset();
    int raw = 0;
    // Returns at once although the lock is held, because waitid has already seen the child end.
    while (::waitpid(pid_, &raw, 0) < 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category());
    }
    status_ = ExitStatus{raw};
  }
  return status_;
}

std::expected<ExitStatus, std::string> Child::wait() {
  try {
    // A blocking reap() either throws or has a status, so the optional is never empty here.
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
  // A negative id addresses a process group. The group's id is the child's own, since a child
  // started with its own group or session leads it.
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
  // A name is in `set_` or in `removed_`, not in both, so the later of env() and env_remove()
  // wins. The erase comes first because the next line moves `name` away.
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

Command& Command::ended_at_exit() {
  ended_at_exit_ = true;
  return *this;
}

Command& Command::terminal(std::string slave_path) {
  terminal_ = std::move(slave_path);
  return *this;
}

// Inherited entries that are set anew are skipped before the new ones are added; otherwise the
// child would get the same name twice.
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
  // An empty entry means the current folder: "/opt/bin::/usr/bin" tries "/opt/bin/x", "./x" and
  // "/usr/bin/x" for the program "x". A file that may not be run does not end the search.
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

// A "=" in a name would move the split: "A=B" set to "c" becomes "A=B=c", which the child reads as
// A with the value "B=c".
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
  // These close when start() returns. If we kept the write end of the child's output open, our
  // reader would not see end of file after the child exits.
  Fd child_ends[3];
  const Stdio chosen[3] = {in, out, err};
  if (terminal_) {
    // Opened in the child's new session, the slave becomes its controlling terminal.
    posix_spawn_file_actions_addopen(&setup.actions, 0, terminal_->c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
  }
  // An inherited stream needs no action, as the child starts with our descriptor in that place.
  for (int stream = 0; stream < 3 && !terminal_; ++stream) {
    if (chosen[stream] == Stdio::piped) {
      auto pipe = make_pipe(stream == 0);
      if (!pipe) return std::unexpected(pipe.error());
      parent_ends[stream] = std::move(pipe->parent);
      child_ends[stream] = std::move(pipe->child);
      // The copy made by dup2 is not close-on-exec, so it stays open in the new program while the
      // original pipe ends close.
      posix_spawn_file_actions_adddup2(&setup.actions, child_ends[stream].get(), stream);
    } else if (chosen[stream] == Stdio::null) {
      posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // File actions run in the order they were added, and before the exec. A relative program path
  // holding a "/" is therefore resolved from the new folder.
  if (cwd_) posix_spawn_file_actions_addchdir_np(&setup.actions, cwd_->c_str());

  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attributes, &signals);
  sigfillset(&signals);
  sigdelset(&signals, SIGKILL);
  sigdelset(&signals, SIGSTOP);
  // Ignored signals stay ignored across exec, so they are reset explicitly. SIGKILL and SIGSTOP
  // are left out because their handling cannot be changed.
  posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group_ == Group::new_session || terminal_) flags |= POSIX_SPAWN_SETSID;
  // A new session already makes the child a group leader, and a session leader may not change its
  // group, so this flag is not combined with SETSID.
  if (group_ == Group::own && !terminal_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  // The child sees the name as it was given in argv[0], not the path found for it.
  std::vector<std::string> argv_texts{program_};
  argv_texts.insert(argv_texts.end(), args_.begin(), args_.end());
  std::vector<std::string> env_texts = environment();
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  // Entered before it starts: a stop can come no sooner than the child's first step.
  std::optional<Running> read_entry, run_entry;
  if (read_limit_) read_entry.emplace(RunningKind::read);
  if (ended_at_exit_) run_entry.emplace(RunningKind::run);
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno.
  int failed = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (failed != 0) return os_failure(failed);
  // Negative for a child that leads its own group, so that a stop reaches the whole group, as in
  // kill_group().
  const pid_t target = group_ != Group::ours || terminal_ ? -pid : pid;
  for (auto* entry : {&read_entry, &run_entry})
    if (*entry) (*entry)->started(target);
  return Child(pid, std::move(parent_ends[0]), std::move(parent_ends[1]), std::move(parent_ends[2]),
               std::move(read_entry), std::move(run_entry));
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
  // input() takes precedence over std_in(), since its bytes need a pipe. Without either the child
  // reads end of file at once instead of taking our standard input.
  auto child = start(input_ ? Stdio::piped : in_.value_or(Stdio::null), out_.value_or(Stdio::piped),
                     err_.value_or(Stdio::piped));
  if (!child) return std::unexpected(child.error());
  // The input is passed as a view into this Command, which must stay alive until pump() returns.
  // `whole_group` follows the same condition as the target in start().
  return pump(*child, {.input = input_ ? std::string_view(*input_) : std::string_view(),
                       .time_limit = limit,
                       .read_limit = read_limit_,
                       .whole_group = group_ != Group::ours || terminal_});
}

}  // namespace lumra::platform
