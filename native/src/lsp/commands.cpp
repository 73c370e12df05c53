#include "lsp/commands.hpp"

#include "lsp/lsp.hpp"

namespace lumra::lsp {

void bind_commands(CommandTable& table) {
  table.bind("lsp_servers", [](Call&) -> Result {
    Json rows = Json::array();
    for (const auto& server : servers()) rows.push_back(Json{{"language", server.language}, {"program", server.program}});
    return rows;
  });
  table.bind("lsp_start", [](Call& call) -> Result {
    auto root = call.args.text("root");
    auto program = call.args.text("program");
    auto id = start(call.app, call.app.state<LspState>(), root, program);
    if (!id) return std::unexpected(id.error());
    return Json(*id);
  });
  // Most messages fit the pipe whole: written on the main thread, they spare the
  // round trip two thread hand-overs. The rest wait for room on a worker.
  table.bind(
      "lsp_send",
      [](Call& call) -> Result {
        auto id = call.args.u64("id");
        return nothing(send(call.app.state<LspState>(), id, call.args.text("body")));
      },
      [](Call& call) -> std::optional<Result> {
        auto id = call.args.u64("id");
        auto written = send_at_once(call.app.state<LspState>(), id, call.args.text("body"));
        if (!written) return std::nullopt;
        return nothing(*written);
      });
  table.bind("lsp_stop", [](Call& call) -> Result {
    stop(call.app.state<LspState>(), call.args.u64("id"));
    return Json(nullptr);
  });
}

}  // namespace lumra::lsp
