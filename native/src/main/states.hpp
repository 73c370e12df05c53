#pragma once
// The application's state objects and its exit hook.
#include <memory>

#include "core/app.hpp"

namespace lumra {

// Registers the six state objects, each empty, in their start-up order.
std::unique_ptr<App> make_app(PageHost& host);

// What the page owned ends with it: its chat streams, its agent runs (with their
// groups), every terminal session (the AI dock's agent terminals among them) and
// every language server. Waits for the children it ends, a short grace at most each.
void end_page_work(App& app);

// The exit hook: the copies of unsaved tabs written (they stay), every read still
// running stopped, then what the page owned ended.
void on_final_exit(App& app);

}  // namespace lumra
