/*
 * Filters a WebKit context menu in place by stock action: the wanted items are collected first,
 * the menu is emptied, and they are appended again in their old order.
 */
#include "platform/shell/page_menu.hpp"

#include <webkit2/webkit2.h>

#include <vector>

namespace kovra::platform::shell {

bool keep_clipboard_actions(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> kept;
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
    switch (webkit_context_menu_item_get_stock_action(entry)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        // This reference keeps the item alive when remove_all drops the menu's own; it is given
        // back after the append.
        kept.push_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(entry)));
        break;
      default:
        break;
    }
  }
  webkit_context_menu_remove_all(menu);
  for (auto* entry : kept) {
    webkit_context_menu_append(menu, entry);
    g_object_unref(entry);
  }
  return !kept.empty();
}

}  // namespace kovra::platform::shell
