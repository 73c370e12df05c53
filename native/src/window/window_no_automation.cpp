/*
 * These automation hooks do nothing: the view is not marked as controlled, no command is taken as
 * handled, and offer_reply_handler answers true, so callers can call them without a condition.
 */
#include "window/window_automation.hpp"

namespace lumra::window::automation {

bool controls_view() { return false; }
bool offer_reply_handler() { return true; }
void allow(WebKitWebContext*, WebKitWebView* const*, const manifest::Context&) {}
bool command(const std::string&, const Json&, const ReplyFn&, PageHost&) { return false; }
void reply_sent() {}
void events_sent() {}
void add_scripts(WebKitUserContentManager*) {}
void navigation_refused(const char*, bool) {}
void menu_opened(std::span<const MenuEntry>, const std::vector<bool>&) {}
void menu_closed() {}

}  // namespace lumra::window::automation
