/*
 * Carries a page call from its name to its reply. `dispatch` looks the name up in the table, runs
 * a quick command on the spot and wraps any other in a Task for the runtime. Both ways go through
 * `run_guarded`, which decodes, calls the handler and turns a result, a decode error or an
 * exception into a Reply. Handlers must be bound before the table moves into the Bridge, which
 * gives only const access to it.
 */
#include "core/bridge.hpp"

#include <memory>
#include <stdexcept>

#include "core/crash.hpp"
#include "core/json_writer.hpp"
#include "core/page_text.hpp"
#include "platform/main_thread.hpp"

namespace lumra {
namespace {

// The names are views of string literals, so the copies of them in each Command stay valid for the
// whole run.
struct Entry {
  std::string_view name;
  Mode mode;
};

// Registration order of the command table.
constexpr Entry entries[] = {
    {"app_info", Mode::quick},          {"ui_log", Mode::quick},
    {"settings_load", Mode::pool},      {"settings_save", Mode::quick},
    {"default_commit_instructions", Mode::quick},
    {"pick_folder", Mode::pool},        {"fs_resolve", Mode::pool},
    {"fs_list", Mode::pool},            {"fs_read", Mode::pool},
    {"fs_write", Mode::pool},           {"fs_create", Mode::pool},
    {"fs_rename", Mode::pool},          {"fs_delete", Mode::pool},
    {"fs_reveal", Mode::quick},         {"open_external", Mode::quick},
    {"fs_walk", Mode::pool},            {"fs_search", Mode::pool},
    {"fs_replace", Mode::pool},         {"lsp_servers", Mode::pool},
    {"lsp_start", Mode::task},          {"lsp_send", Mode::quick},
    {"lsp_stop", Mode::task},           {"fs_watch", Mode::quick},
    {"git_status", Mode::pool},         {"git_stage", Mode::pool},
    {"git_unstage", Mode::pool},        {"git_discard", Mode::pool},
    {"git_diff", Mode::pool},           {"git_diff_all", Mode::pool},
    {"git_show", Mode::pool},           {"git_commit", Mode::pool},
    {"git_log", Mode::pool},            {"git_branches", Mode::pool},
    {"git_checkout", Mode::pool},       {"git_push", Mode::pool},
    {"git_pull", Mode::pool},           {"git_fetch", Mode::pool},
    {"git_init", Mode::pool},           {"pty_spawn", Mode::quick},
    {"pty_write", Mode::quick},         {"pty_resize", Mode::quick},
    {"pty_kill", Mode::quick},          {"ai_providers", Mode::pool},
    {"ai_complete", Mode::pool},        {"ai_claude_sessions", Mode::pool},
    {"ai_openrouter_models", Mode::pool},
    {"ai_openrouter_chat", Mode::quick},
    {"ai_cancel", Mode::quick},         {"check_for_updates", Mode::task},
    {"window_close", Mode::quick},      {"unsaved_keep", Mode::quick},
    {"unsaved_drop", Mode::quick},      {"unsaved_list", Mode::quick},
    {"unsaved_set_aside", Mode::quick},
};
// Adding or removing a row stops the build until this count is changed too.
static_assert(std::size(entries) == 54);

// The text is built once and owned by the handler. It comes back as an ordinary error, so calling
// an unbound command leaves no crash record.
Handler not_built(std::string_view name) {
  return [text = std::string(name) + " is not built yet"](Call&) -> Result {
    return std::unexpected(text);
  };
}

// Without a message, as when the thrown object is no std::exception, the text ends at "panicked".
// Otherwise task 7 with the message boom gives: task 7 panicked with message "boom".
std::string join_error(std::uint64_t task, const std::optional<std::string>& message) {
  std::string text = "task " + std::to_string(task) + " panicked";
  if (message) text += " with message " + crash::quote_message(*message);
  return text;
}

}  // namespace

// Each row starts with a callable handler, so a command nobody has bound still answers instead of
// failing on an empty function.
CommandTable::CommandTable() {
  commands_.reserve(std::size(entries));
  for (const auto& entry : entries) commands_.push_back({entry.name, entry.mode, not_built(entry.name)});
}

// Replaces the handler in place; binding a name again keeps the last one. A name outside the table
// throws, so a misspelling can't pass unnoticed.
void CommandTable::bind(std::string_view name, Handler handler) {
  for (auto& command : commands_) {
    if (command.name == name) {
      command.handler = std::move(handler);
      return;
    }
  }
  throw std::logic_error("no such command to bind");
}

// The pointer leads into `commands_` and holds as long as that vector does; `bind` doesn't move
// its elements.
const Command* CommandTable::find(std::string_view name) const {
  for (const auto& command : commands_)
    if (command.name == name) return &command;
  return nullptr;
}

std::string unknown_command_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// The form affects only a successful value. Error text goes out as it is, without JSON quoting.
Reply to_reply(Result result, ReplyForm form) {
  if (!result) return {false, std::move(result.error())};
  return {true, form == ReplyForm::page ? page_text(*result) : compact_ascii(*result)};
}

// A DecodeError is the caller's mistake and is answered without a crash record, so its catch must
// stay ahead of the general one. Writing the result happens inside the try as well, so an
// exception there also becomes a reply.
Reply run_guarded(App& app, const Command& command, const CommandMessage& message, std::uint64_t task,
                  ReplyFn* reply) {
  try {
    Args decoded(command.name, message.args, message.bytes);
    Call call{app, decoded, reply};
    return to_reply(command.handler(call), message.form);
  } catch (const DecodeError& error) {
    return {false, error.what()};
  } catch (...) {
    // The crash record is written first; the program keeps running.
    auto message = crash::record_exception(std::current_exception());
    // A quick command passes 0 and draws a number only here, so successful ones use up no task
    // ids.
    return {false, join_error(task ? task : app.runtime().next_task_id(), message)};
  }
}

// Has no separate case for DecodeError, which would be recorded as a crash here: decode the
// arguments before handing over `body`. It must also own what it uses, since the Args of a quick
// call refer to a message that ends with `dispatch`.
Reply run_guarded_later(App& app, const std::function<Result()>& body) {
  try {
    return to_reply(body());
  } catch (...) {
    auto message = crash::record_exception(std::current_exception());
    return {false, join_error(app.runtime().next_task_id(), message)};
  }
}

namespace {

// One started task. It owns what it runs, so the dispatcher may go while it
// waits or runs. When the runtime drops it unstarted (at shutdown) the page still
// gets its one reply.
struct Task {
  // Only a reference: the App must outlive the task. Its runtime is destroyed before its other
  // members, which covers tasks dropped at shutdown.
  App& app;
  // A copy, handler included, so the task doesn't depend on the table.
  Command command;
  CommandMessage message;
  std::uint64_t id;
  bool ran = false;
  ~Task() {
    if (!ran) message.reply({false, "task " + std::to_string(id) + " was cancelled"});
  }
  void run() {
    // Set before the work starts, so the destructor can't send a second reply even if something
    // below throws.
    ran = true;
    message.reply(run_guarded(app, command, message, id));
  }
};

}  // namespace

bool Bridge::dispatch(CommandMessage message) {
  platform::check_main_thread();
  const Command* command = table_.find(message.name);
  if (!command) return false;
  if (command->mode == Mode::quick) {
    // Moved into a local so the handler can take it through the pointer; an empty function
    // afterwards means it was taken.
    ReplyFn reply = std::move(message.reply);
    Reply answer = run_guarded(app_, *command, message, 0, &reply);
    if (reply) reply(std::move(answer));  // not taken by the handler to answer later
    return true;
  }
  // Shared so that copies of the job point to one Task. A copied Task would send its own
  // cancellation reply when destroyed.
  auto task = std::make_shared<Task>(app_, *command, std::move(message), app_.runtime().next_task_id());
  auto job = [task] { task->run(); };
  // Pool commands run their whole body on the blocking pool; task commands on a runtime worker.
  if (command->mode == Mode::pool)
    app_.runtime().spawn_blocking(std::move(job));
  else
    app_.runtime().spawn_task(std::move(job));
  return true;
}

}  // namespace lumra
