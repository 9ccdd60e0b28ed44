// The list of a page's drop-down (an HTML select) drawn inside the window. WebKit's own list is a
// pop-up menu that the window system places anywhere on the monitor, beside or over the window's
// edges; the shell shows the options instead in a popover of the web view, which GTK keeps inside
// the window, on the side of the select with more room, scrolled when they are more than fit there.
// A choice goes back to the page as the user's own.
#pragma once
#include <webkit2/webkit2.h>

namespace kovra::platform::shell {

// Where the list goes beside a select of `anchor_y`..`anchor_y + anchor_height` in a view of
// `view_width` x `view_height`, for options `list_height` high: below unless they fit only above
// or there is more room above, and the most the list may take on that side.
struct OptionListPlace {
  bool above = false;
  int max_height = 0;
  int max_width = 0;
};
OptionListPlace place_option_list(int view_width, int view_height, int anchor_y, int anchor_height,
                                  int list_height);

// Destroys the popover each time it is closed, once GTK is done closing it. GTK emits "closed" in
// the middle of hiding a popover and goes on using it afterwards (it gives the focus back and resets
// the input shape): a popover destroyed inside the signal is used after it is gone whenever nothing
// else holds it (the list closed by WebKit or from the main loop rather than by a key or a click on
// it), which GTK answers with critical notes. So the popover goes from the main loop, after the
// signal.
void destroy_when_closed(GtkPopover* popover);

// The web view's "show-option-menu" handler: shows the select's options and tells WebKit the choice.
gboolean show_option_list(WebKitWebView* view, WebKitOptionMenu* menu, GdkEvent* event, GdkRectangle* anchor,
                          gpointer data);

}  // namespace kovra::platform::shell
