#pragma once
// The command dispatcher: the 54 names, their modes, and exactly one reply per call.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/args.hpp"

namespace lumra {

enum class Mode { quick, pool, task };

// How a call's value is written in its reply: compact_ascii, or the page bridge's
// form (page_text), which the page's side of the bridge reads.
enum class ReplyForm { json, page };

// One reply: `body` is the value in the call's form when `ok`, else the error text
// itself.
struct Reply {
  bool ok;
  std::string body;
};
using ReplyFn = std::function<void(Reply)>;

using Result = std::expected<Json, std::string>;

// A command's result as its reply: the value's text, or the error text.
Reply to_reply(Result result, ReplyForm form = ReplyForm::json);

// The result of an operation that gives no value: null, or its error text.
inline Result nothing(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}

struct Call {
  App& app;
  const Args& args;
  // Quick commands only: the reply. A handler that would otherwise hold the event
  // loop while it waits may take it (std::exchange with nullptr) and reply exactly
  // once later, from any thread; what it returns is then not sent.
  ReplyFn* reply = nullptr;
};
// Decodes the arguments (in table order, through `call.args`) and runs the command.
using Handler = std::function<Result(Call&)>;

struct Command {
  std::string_view name;
  Mode mode;
  Handler handler;
};

class CommandTable {
 public:
  // The 54 commands in registration order, each answering "{name} is not built yet"
  // until its owner binds a handler.
  CommandTable();
  void bind(std::string_view name, Handler handler);
  const Command* find(std::string_view name) const;
  const std::vector<Command>& commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
};

// The table with every module's handlers bound.
CommandTable build_command_table();

struct CommandMessage {
  std::string name;
  Json args;
  bool bytes = false;  // the call carried a raw payload instead of JSON
  ReplyFn reply;
  ReplyForm form = ReplyForm::json;
};

class Bridge {
 public:
  Bridge(App& app, CommandTable table) : app_(app), table_(std::move(table)) {}
  // Main thread. False (and no reply) for an unknown name; the host then rejects
  // the call with unknown_command_text.
  bool dispatch(CommandMessage message);
  const CommandTable& table() const { return table_; }

 private:
  App& app_;
  CommandTable table_;
};

std::string unknown_command_text(std::string_view name);

// Runs `body` for a quick command that answers later, off the main thread: its
// result, or a crash as its record and the reply "task {id} panicked ...".
Reply run_guarded_later(App& app, const std::function<Result()>& body);

// Runs a handler and turns a crash into the join error "task {id} panicked ...";
// `task` 0 (a quick command) numbers the crash when it happens.
Reply run_guarded(App& app, const Command& command, const CommandMessage& message, std::uint64_t task,
                  ReplyFn* reply = nullptr);

}  // namespace lumra
