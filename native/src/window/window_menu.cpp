/*
 * The context menu is trimmed just before it opens. keep_to_page describes the menu's items as
 * plain entries, lets kept_entries choose among them, and removes the rest from the real menu; the
 * signal handler then stops the menu from opening if it came out empty.
 */
#include "window/window_menu.hpp"

#include <string_view>
#include <vector>

#include "window/page_menu.hpp"
#include "window/window_automation.hpp"

namespace lumra::window {
namespace {

// The stock action's name ("open-link"); an action this build does not name has none.
std::string_view action_name(WebKitContextMenuAction action) {
  // A class of a built-in type lives as long as the program.
  static auto* actions = static_cast<GEnumClass*>(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
  const GEnumValue* value = g_enum_get_value(actions, action);
  return value ? value->value_nick : "";
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // TRUE tells WebKit not to show the menu.
  return keep_to_page(menu) ? FALSE : TRUE;
}

}  // namespace

bool keep_to_page(WebKitContextMenu* menu) {
  // `items`, `entries` and the kept flags share one index: flags of true, false, true take out
  // only items[1].
  std::vector<WebKitContextMenuItem*> items;
  std::vector<MenuEntry> entries;
  for (GList* each = webkit_context_menu_get_items(menu); each; each = each->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(each->data);
    items.push_back(item);
    entries.push_back({action_name(webkit_context_menu_item_get_stock_action(item)),
                       webkit_context_menu_item_is_separator(item) == TRUE});
  }
  const auto kept = kept_entries(entries);
  // Told before the removal, while the items that the entries describe are all still in the menu.
  automation::menu_opened(entries, kept);
  // A second pass, because removing items during the walk above would change the list under it.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!kept[i]) webkit_context_menu_remove(menu, items[i]);
  }
  return webkit_context_menu_get_n_items(menu) > 0;
}

void keep_menu_to_page(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "context-menu-dismissed", G_CALLBACK(+[](WebKitWebView*, gpointer) {
                     automation::menu_closed();
                   }),
                   nullptr);
}

}  // namespace lumra::window
