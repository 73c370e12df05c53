#pragma once
// Child processes over posix_spawn.
//
// Every descriptor this layer opens is close-on-exec, so a child never inherits a
// pipe end meant for another one (a leaked write end would keep a reader from ever
// seeing end of file). In the child SIGPIPE and every other signal are back at
// their defaults and the signal mask is empty. A bare program name (no "/") is
// looked up along the search path the CHILD will get, not the parent's.
//
//   platform::Command git("git");
//   git.arg("ls-files").arg("-z").cwd(root);
//   auto out = git.output();            // stdin null, stdout and stderr piped
//   if (!out) ...out.error()...         // could not start: "No such file ... (os error 2)"
//   else if (out->status.success()) ...out->out...
//
//   auto child = platform::Command("server").std_in(Stdio::piped).std_out(Stdio::piped).spawn();
//   child->in().write_all(bytes); child->out().read_some(...); child->kill(); child->wait();
//
//   platform::Command(shell).arg("-l").group(Group::own).output(limit);  // a time-out ends its whole group
//   platform::Command(shell).terminal(slave_name).spawn();              // a session on a pseudo-terminal
//   platform::Command("git").group(Group::new_session).read_limit(30s).output();  // stopped when silent, and at exit
//   platform::Command(agent).group(Group::own).ended_at_exit().spawn();           // ended with its group at exit
//
// output() feeds and reads its child through pump() (pump.hpp); the exit's stop of
// reads and runs still going is running_children.hpp.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/running_children.hpp"

namespace lumra::platform {

enum class Stdio { inherit, null, piped };

// Where the child stands among processes: in our process group (the default), in a
// group of its own (so Child::kill_group ends it and whatever it started), or in a
// session of its own as well, without a controlling terminal (nothing it starts can
// ask for a password on the terminal we were started from).
enum class Group { ours, own, new_session };

// How a child ended, from the raw wait status.
struct ExitStatus {
  int raw = 0;
  bool success() const;
  // The exit code; none when a signal ended the child.
  std::optional<int> code() const;
  // The signal that ended the child, if one did.
  std::optional<int> signal() const;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  // The time limit (or the read limit) passed and the child was stopped.
  bool timed_out = false;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  // Closes the pipe ends; neither kills nor waits (a child left running is not reaped).
  ~Child() = default;

  pid_t id() const { return pid_; }
  // The parent's ends of piped streams (empty Fd when not piped). Close `in()` (or
  // `take_in()`) to give the child end of file.
  Fd& in() { return in_; }
  Fd& out() { return out_; }
  Fd& err() { return err_; }

  // Blocks until the child ends; repeated calls give the same status. Safe to call
  // while another thread calls kill().
  std::expected<ExitStatus, std::string> wait();
  // The status when the child has ended, none while it runs; never blocks.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Sends the signal; a child already reaped is left alone (success).
  std::expected<void, std::string> kill(int signal_number = SIGKILL);
  // Sends the signal to the child's process group (a child started with its own
  // group or session) while the child is not reaped; a group that is gone already
  // is no failure.
  std::expected<void, std::string> kill_group(int signal_number = SIGKILL);

 private:
  friend class Command;
  Child(pid_t pid, Fd in, Fd out, Fd err, std::optional<Running> read_entry, std::optional<Running> run_entry)
      : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)),
        read_entry_(std::move(read_entry)), run_entry_(std::move(run_entry)) {}
  std::optional<ExitStatus> reap(bool block);

  pid_t pid_;
  Fd in_, out_, err_;
  // Its places among the children the exit stops, left before it is reaped.
  std::optional<Running> read_entry_, run_entry_;
  std::mutex mutex_;  // guards `status_` against a kill racing the reaping
  std::optional<ExitStatus> status_;
};

// A description of a child program; build it, then spawn(), output() or status().
class Command {
 public:
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  Command& cwd(std::string folder);
  // Sets a variable in the child's environment (replacing an inherited one).
  Command& env(std::string name, std::string value);
  // Removes an inherited variable (and one set earlier with env()).
  Command& env_remove(const std::string& name);
  Command& std_in(Stdio how);
  Command& std_out(Stdio how);
  Command& std_err(Stdio how);
  // Bytes that output() writes to the child's standard input (which it then pipes).
  Command& input(std::string bytes);
  Command& group(Group how);
  // Marks a read the program starts on its own, not at the user's request: output()
  // stops it with SIGTERM (to its group when it has one of its own) once it has
  // written nothing for `quiet`, and sets `timed_out`; end_running_reads() stops it
  // at the program's exit or crash.
  Command& read_limit(std::chrono::milliseconds quiet);
  // Marks a run nobody waits for once the program, or the page that asked for it,
  // is gone: end_running_runs() ends it, with its group when it has one of its own.
  Command& ended_at_exit();
  // Starts the child as a session leader whose controlling terminal and three
  // standard streams are the pseudo-terminal slave at `slave_path` (opened by name
  // in the child's new session); the stream choices are then ignored.
  Command& terminal(std::string slave_path);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  // The child's environment as "name=value" entries: ours with the changes applied.
  std::vector<std::string> environment() const;
  // The file that would run: `program` itself when it holds a "/", else the first
  // executable regular file of that name along the child's PATH.
  std::expected<std::string, std::string> executable() const;

  // Streams not chosen explicitly are inherited.
  std::expected<Child, std::string> spawn() const;
  // Runs to the end collecting both output streams (stdin null unless input() or
  // std_in() says otherwise; stdout and stderr piped unless chosen otherwise).
  // With a limit, a child still running then is killed (with its whole group when
  // it has one of its own) and `timed_out` set.
  std::expected<Output, std::string> output(std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
  // Runs to the end; streams not chosen explicitly are inherited.
  std::expected<ExitStatus, std::string> status() const;

 private:
  std::expected<Child, std::string> start(Stdio in, Stdio out, Stdio err) const;
  bool passable() const;

  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> cwd_;
  std::map<std::string, std::string> set_;
  std::set<std::string> removed_;
  std::optional<Stdio> in_, out_, err_;
  std::optional<std::string> input_;
  Group group_ = Group::ours;
  std::optional<std::string> terminal_;
  std::optional<std::chrono::milliseconds> read_limit_;
  bool ended_at_exit_ = false;
};

}  // namespace lumra::platform
