#pragma once
// Terminal sessions: one pseudo-terminal with one program per session, its output
// read by a thread of its own into "pty:data" events and ended by one "pty:exit".
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/poison.hpp"
#include "platform/pty.hpp"
#include "pty/output_gate.hpp"
#include "pty/session_end.hpp"

namespace lumra::pty {

// Dropping it closes the master, the writer and the child handle; it kills nothing.
struct Session {
  platform::Pty pty;
  platform::Fd writer;
  std::shared_ptr<platform::Child> child;
  std::shared_ptr<OutputGate> gate;
  std::shared_ptr<SessionEnd> end;
};

using SessionTable = std::map<std::uint32_t, Session>;

// Where the reader threads send their events. Once the state object is gone it
// sends nowhere, so a reader that outlives the application touches nothing freed.
class Outlet {
 public:
  void attach(PageHost& host);
  void close();
  void emit(std::string_view event, std::string payload_json);
  // A closed outlet settles at once.
  void emit_with_receipt(std::string_view event, std::string payload_json, std::function<void()> settled);
  void run_on_main(std::function<void()> work);

 private:
  std::mutex mutex_;
  PageHost* host_ = nullptr;
  bool closed_ = false;
};

// What the reader threads share with the state object.
struct Shared {
  Poisonable<SessionTable> sessions;
  Outlet outlet;
};

class PtyState {
 public:
  PtyState();
  ~PtyState();
  PtyState(const PtyState&) = delete;
  PtyState& operator=(const PtyState&) = delete;

  Poisonable<SessionTable>& sessions() { return shared_->sessions; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  std::uint32_t take_id() { return ++next_id_; }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::atomic<std::uint32_t> next_id_{0};
};

struct SpawnRequest {
  std::string cwd;
  std::optional<std::string> program;  // none: the login shell
  std::vector<std::string> args;
  platform::TermSize size;
};

// The command a session runs, before it is put on the terminal: the login shell, or
// the program under the wrapper that hands the terminal to the login shell after it.
platform::Command session_command(const std::string& shell, const SpawnRequest& request);

// `cwd` when it is a folder, else the HOME the command's environment gives, else the
// account's home, else "/".
std::string working_folder(const std::string& cwd, const platform::Command& command);

std::expected<std::uint32_t, std::string> spawn(App& app, PtyState& state, const SpawnRequest& request);
std::expected<void, std::string> write(PtyState& state, std::uint32_t id, std::string_view data);
std::expected<void, std::string> resize(PtyState& state, std::uint32_t id, platform::TermSize size);
// Ends the session whatever its programs do: the shell's group and the terminal's
// foreground job are hung up, and killed when they stay; jobs the user detached
// run on. The session leaves the table at once, and its reader reports the exit
// with the shell's code. Success also for an unknown id; the error only for a
// poisoned lock.
std::expected<void, std::string> kill(PtyState& state, std::uint32_t id);
// Ends every session so and empties the table; the exits carry no code. Nothing
// when the lock is poisoned.
void kill_all(PtyState& state);

}  // namespace lumra::pty
