/*
 * Binds two commands to handlers that read a root argument, then either walk that folder up to a
 * fixed limit or watch it using the application's watch state.
 */
#include "fsops/commands.hpp"
#include "fsops/walk.hpp"
#include "fsops/watch.hpp"

namespace lumra::fsops {

inline constexpr std::size_t walk_limit = 30000;

void bind_project_commands(CommandTable& table) {
  table.bind("fs_walk", [](Call& call) -> Result {
    auto root = call.args.text("root");
    return Json(walk(root, walk_limit));
  });
  table.bind("fs_watch", [](Call& call) -> Result {
    auto root = call.args.text("root");
    return nothing(watch(call.app, call.app.state<WatchState>(), root));
  });
}

}  // namespace lumra::fsops
