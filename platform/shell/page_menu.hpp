// The web view's own context menu offers browser actions (Reload, Back, Open Link, Inspect, ...)
// that act on the page behind the application's back: a Reload throws away the editor's unsaved
// drafts past the ordered exit. Only the clipboard actions stay (a text field keeps cut, copy and
// paste; selected text keeps copy), and a menu left with nothing is not shown at all.
#pragma once

typedef struct _WebKitContextMenu WebKitContextMenu;

namespace kovra::platform::shell {

// Removes every item but cut, copy and paste. True when something is left to show.
bool keep_clipboard_actions(WebKitContextMenu* menu);

}  // namespace kovra::platform::shell
