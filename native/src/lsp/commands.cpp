#include "lsp/commands.hpp"

#include <utility>

#include "lsp/lsp.hpp"
#include "lsp/servers.hpp"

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
  // Never waits: most messages fit the pipe whole and are answered here, on the
  // main thread; the rest are answered by the server's writer once written.
  table.bind("lsp_send", [](Call& call) -> Result {
    auto id = call.args.u64("id");
    auto body = call.args.text("body");
    ReplyFn reply = std::exchange(*call.reply, nullptr);
    send(call.app.state<LspState>(), id, std::move(body), Answer([reply = std::move(reply)](std::expected<void, std::string> sent) {
           reply(sent ? Reply{true, "null"} : Reply{false, std::move(sent.error())});
         }));
    return Json(nullptr);  // not sent: the reply was taken
  });
  table.bind("lsp_stop", [](Call& call) -> Result {
    stop(call.app.state<LspState>(), call.args.u64("id"));
    return Json(nullptr);
  });
}

}  // namespace lumra::lsp
