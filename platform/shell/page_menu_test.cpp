/*
 * Builds WebKit menus from lists of stock actions, filters them and reads the remaining actions
 * back, so both the menu's content and the returned flag are checked.
 */
#include "platform/shell/page_menu.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <vector>

namespace kovra::platform::shell {
namespace {

WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto action : actions) {
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
    // A separator after each action gives the filter items that are not actions at all: three
    // offered actions make a menu of six items.
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  }
  return menu;
}

std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> actions;
  // Separators are not skipped here, so one that survived the filter would add an entry to the
  // list and fail the comparison.
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    actions.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(item->data)));
  }
  return actions;
}

// The menus WebKit builds for a text field, a selection and the bare page.
TEST(PageMenu, KeepsOnlyTheClipboardActions) {
  struct Case {
    const char* name;
    std::vector<WebKitContextMenuAction> offered;
    std::vector<WebKitContextMenuAction> kept;
  };
  const Case cases[] = {
      {"text field",
       {WEBKIT_CONTEXT_MENU_ACTION_UNICODE, WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
      {"selected text",
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
      {"bare page",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebKitContextMenu* menu = menu_of(c.offered);
    // The expected flag follows from the kept list: true for the text field with its three
    // actions, false for the bare page, whose list is empty.
    EXPECT_EQ(keep_clipboard_actions(menu), !c.kept.empty());
    EXPECT_EQ(actions_of(menu), c.kept);
    // The menu from menu_of belongs to this loop, so each round drops its reference.
    g_object_unref(menu);
  }
}

}  // namespace
}  // namespace kovra::platform::shell
