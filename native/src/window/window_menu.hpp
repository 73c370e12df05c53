#pragma once
// The web view's own context menu keeps only what page_menu keeps; when nothing is
// left it does not open. The page's own menus (tree, tabs, projects, terminal) are
// drawn by the page and never reach this.
#include <webkit2/webkit2.h>

namespace lumra::window {

void keep_menu_to_page(WebKitWebView* view);

// Takes out of `menu` the items that do not stay; whether any item is left.
bool keep_to_page(WebKitContextMenu* menu);

}  // namespace lumra::window
