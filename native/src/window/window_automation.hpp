#pragma once
// What the automation build (lumra-ide-automation, driven by WebDriver in the
// end-to-end tests and benchmarks) adds to the window. lumra-ide links
// window_no_automation.cpp instead, whose versions add nothing; automation opens a
// control port, so only the test build may allow it.
#include <webkit2/webkit2.h>

#include <span>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/bridge.hpp"
#include "core/manifest.hpp"
#include "window/page_menu.hpp"

namespace lumra::window::automation {

// The view is created as controlled by automation.
bool controls_view();
// Whether the page gets the replying message handler: a test can leave it out
// (LUMRA_TEST_POSTED_MESSAGES) to reach the posted-message path.
bool offer_reply_handler();
// Lets WebDriver sessions start on `web` and hands them the view `*view`.
void allow(WebKitWebContext* web, WebKitWebView* const* view, const manifest::Context& manifest);
// A command that exists only for the tests; true when `name` is one (it has then replied).
bool command(const std::string& name, const Json& args, const ReplyFn& reply, PageHost& host);
// Benchmark hooks, main thread: a command's reply, or a batch for the page's
// deliver function (events), has just been handed to WebKit.
void reply_sent();
void events_sent();
// Adds the benchmark's document-start script (LUMRA_BENCH_SCRIPT), if any, to `content`.
void add_scripts(WebKitUserContentManager* content);
// The view refused to navigate to `uri` (in a new window when `new_window`).
void navigation_refused(const char* uri, bool new_window);
// The view's own context menu offered `entries`, of which those marked in `kept` stay.
void menu_opened(std::span<const MenuEntry> entries, const std::vector<bool>& kept);
// That menu closed.
void menu_closed();

}  // namespace lumra::window::automation
