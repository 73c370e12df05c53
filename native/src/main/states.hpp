#pragma once
// The application's state objects and its exit hook.
#include <memory>

#include "core/app.hpp"

namespace lumra {

// Registers the five state objects, each empty, in their start-up order.
std::unique_ptr<App> make_app(PageHost& host);

// The exit hook: every read still running stopped, every terminal session killed,
// then every language server stopped.
void on_final_exit(App& app);

}  // namespace lumra
