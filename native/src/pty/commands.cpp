#include "pty/commands.hpp"

#include <system_error>
#include <type_traits>
#include <utility>

#include "pty/pty.hpp"
#include "shell/shell.hpp"

namespace lumra::pty {
namespace {

template <class T>
Result answer(const std::expected<T, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  if constexpr (std::is_void_v<T>) return nullptr;
  else return Json(*done);
}

// The first start of a run may find the login shell still computing the
// environment: it then answers once that is ready, and the window keeps drawing.
bool answer_when_ready(Call& call, PtyState& state, const SpawnRequest& request) {
  if (shell::login_environment_known() || !call.reply || !*call.reply) return false;
  ReplyFn reply = std::exchange(*call.reply, nullptr);
  App& app = call.app;
  auto shared = state.shared();
  shared->outlet.attach(app.host());
  try {
    // On its thread only the outlet is touched, which posts nothing once the state is gone.
    shell::after_login_environment([&app, &state, shared, request, reply] {
      // The application and its state objects live for the whole run.
      shared->outlet.run_on_main([&app, &state, request, reply] { reply(to_reply(answer(spawn(app, state, request)))); });
    });
  } catch (const std::system_error&) {
    *call.reply = std::move(reply);
    return false;
  }
  return true;
}

}  // namespace

void bind_commands(CommandTable& table) {
  table.bind("pty_spawn", [](Call& call) -> Result {
    SpawnRequest request;
    request.cwd = call.args.text("cwd");
    request.program = call.args.optional_text("program");
    request.args = call.args.optional_texts("args").value_or(std::vector<std::string>{});
    request.size.cols = call.args.u16("cols");
    request.size.rows = call.args.u16("rows");
    auto& state = call.app.state<PtyState>();
    if (answer_when_ready(call, state, request)) return nullptr;
    return answer(spawn(call.app, state, request));
  });
  table.bind("pty_write", [](Call& call) -> Result {
    auto id = call.args.u32("id");
    auto data = call.args.text("data");
    return answer(write(call.app.state<PtyState>(), id, data));
  });
  table.bind("pty_resize", [](Call& call) -> Result {
    auto id = call.args.u32("id");
    platform::TermSize size;
    size.cols = call.args.u16("cols");
    size.rows = call.args.u16("rows");
    return answer(resize(call.app.state<PtyState>(), id, size));
  });
  table.bind("pty_kill", [](Call& call) -> Result {
    return answer(kill(call.app.state<PtyState>(), call.args.u32("id")));
  });
}

}  // namespace lumra::pty
