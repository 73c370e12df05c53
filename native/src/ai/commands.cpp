/*
 * Binds the page's AI commands to the functions that do the work, turning a returned error into a
 * failed result and a value into JSON. Handlers ask for the settings at each call instead of
 * keeping them. Most finish their work before they reply; chat only starts a thread, and its
 * answer reaches the page as events. Chat and cancel meet in the application's one ChatState,
 * where a stopped request is known by its id.
 */
#include "ai/commands.hpp"

#include <system_error>

#include "ai/ai.hpp"
#include "ai/chat.hpp"
#include "core/crash.hpp"

namespace lumra::ai {
namespace {

template <class T>
Result reply(std::expected<T, std::string> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return to_json(*value);
}

const std::string& gateway(App& app) { return app.state<ChatState>().gateway; }

Result providers_command(Call&) { return to_json(providers(settings::load())); }

Result complete_command(Call& call) {
  std::string provider = call.args.text("provider");
  std::string prompt = call.args.text("prompt");
  std::string cwd = call.args.text("cwd");
  std::optional<std::string> model = call.args.optional_text("model");
  auto answer = complete(provider, prompt, cwd, std::move(model), settings::load(), gateway(call.app));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return Json(*answer);
}

Result sessions_command(Call&) { return reply(claude_sessions()); }

Result models_command(Call& call) { return reply(list_models(gateway(call.app), settings::load())); }

// Replies at once; the stream's own thread reads the settings (the key may sit
// behind a slow secret store) and sends the events. It reaches the state and the
// page, never the application handle, which may be going while it stops.
Result chat_command(Call& call) {
  ChatRequest request{call.args.text("id"), call.args.text("model"),
                      call.args.record("messages", messages_reader())};
  ChatState& state = call.app.state<ChatState>();
  ChatPeer peer{state, call.app.host()};
  try {
    // The thread owns the request, since the command's local one is gone after the reply; `peer`
    // is copied but still refers to the shared state and page.
    state.streams.start([peer, request = std::move(request)](std::stop_token stop) {
      std::optional<std::string> crashed;
      try {
        run_chat(peer, peer.state.gateway, settings::load(), request, std::move(stop));
        // run_chat has sent its own "ai:done" by now; returning skips the finish_chat below, which
        // would send a second.
        return;
      } catch (...) {
        crashed = crash::record_exception(std::current_exception()).value_or("the chat stream failed");
      }
      finish_chat(peer, request.id, crashed);
    });
  } catch (const std::system_error& error) {
    // Without a thread there will be no events, so the command's own reply carries the failure.
    return std::unexpected("cannot start the chat stream: " + std::string(error.what()));
  }
  return Json(nullptr);
}

Result cancel_command(Call& call) {
  cancel(call.app.state<ChatState>(), call.args.text("id"));
  return Json(nullptr);
}

}  // namespace

void bind_commands(CommandTable& table) {
  table.bind("ai_providers", providers_command);
  table.bind("ai_complete", complete_command);
  table.bind("ai_claude_sessions", sessions_command);
  table.bind("ai_openrouter_models", models_command);
  table.bind("ai_openrouter_chat", chat_command);
  table.bind("ai_cancel", cancel_command);
}

}  // namespace lumra::ai
