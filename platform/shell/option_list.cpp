#undef G_LOG_DOMAIN  // in a unity build another file may have included GLib already
#define G_LOG_DOMAIN "kovra-shell"
#include "platform/shell/option_list.hpp"

#include <algorithm>
#include <vector>

namespace kovra::platform::shell {
namespace {

// What the popover adds around its list on the side it opens (arrow, border, padding) and keeps
// clear of the window's edge.
constexpr int kChrome = 32;
constexpr int kEdge = 16;
// A list is never squeezed below about two rows, even beside a select at the window's edge.
constexpr int kSmallestList = 56;

struct OptionList {
  WebKitOptionMenu* menu = nullptr;
  GtkWidget* popover = nullptr;
  GtkListBox* box = nullptr;
  GtkAdjustment* scroll = nullptr;
  // The options a user can take (not a group's label, not a disabled option), by their index in the
  // menu, which is also their row's index; and which of them has the keyboard (-1: none yet).
  std::vector<int> choices;
  int cursor = -1;
  gulong close_handler = 0;
  bool done = false;
};

constexpr const char* kIndexKey = "kovra-option-index";

// Marks the list as answered and stops listening for WebKit closing it.
void mark_done(OptionList* list) {
  list->done = true;
  g_signal_handler_disconnect(list->menu, list->close_handler);
  list->close_handler = 0;
}

// Tells WebKit the list is closed, with the chosen option if any (index; -1 for none), once.
void finish(OptionList* list, int chosen) {
  if (list->done) return;
  mark_done(list);
  if (chosen >= 0) webkit_option_menu_activate_item(list->menu, static_cast<guint>(chosen));
  webkit_option_menu_close(list->menu);
}

void on_row_activated(GtkListBox*, GtkListBoxRow* row, gpointer data) {
  auto* list = static_cast<OptionList*>(data);
  const int index = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(row), kIndexKey)) - 1;
  finish(list, index);
  gtk_popover_popdown(GTK_POPOVER(list->popover));
}

void on_closed(GtkPopover*, gpointer data) { finish(static_cast<OptionList*>(data), -1); }

gboolean destroy_popover(gpointer popover) {
  gtk_widget_destroy(GTK_WIDGET(popover));
  g_object_unref(popover);
  return G_SOURCE_REMOVE;
}

void destroy_later(GtkPopover* popover, gpointer) { g_idle_add(&destroy_popover, g_object_ref(popover)); }

// WebKit closes the list itself when the select goes away or loses its list.
void on_menu_close(WebKitOptionMenu*, gpointer data) {
  auto* list = static_cast<OptionList*>(data);
  mark_done(list);
  gtk_popover_popdown(GTK_POPOVER(list->popover));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* list = static_cast<OptionList*>(data);
  finish(list, -1);
  g_object_unref(list->menu);
  delete list;
}

// Puts the keyboard on the `position`th choice: its row is selected, focused and scrolled into view.
void move_to(OptionList* list, int position) {
  if (list->choices.empty()) return;
  list->cursor = std::clamp(position, 0, static_cast<int>(list->choices.size()) - 1);
  GtkListBoxRow* row = gtk_list_box_get_row_at_index(list->box, list->choices[list->cursor]);
  gtk_list_box_select_row(list->box, row);
  gtk_widget_grab_focus(GTK_WIDGET(row));
}

// Once shown, the selected option has the keyboard, or else the first choice.
void on_mapped(GtkWidget*, gpointer data) {
  auto* list = static_cast<OptionList*>(data);
  move_to(list, std::max(list->cursor, 0));
}

// How many choices a page of the list holds, for Page Up and Page Down.
int choices_per_page(const OptionList* list) {
  GtkListBoxRow* row = gtk_list_box_get_row_at_index(list->box, list->choices.front());
  const int row_height = std::max(1, gtk_widget_get_allocated_height(GTK_WIDGET(row)));
  return std::max(1, static_cast<int>(gtk_adjustment_get_page_size(list->scroll)) / row_height - 1);
}

// The keyboard moves among the choices only, as in the web view's own menu: Home and End go to the
// first and last choice, the arrows and Page keys step over group labels and disabled options, and
// Enter or Space takes the choice that has the keyboard. GtkListBox's own movement is not used: it
// lands on rows that cannot be chosen, so the same keys would reach a different option. Escape is
// left to the popover, which closes without a choice.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* list = static_cast<OptionList*>(data);
  if (list->choices.empty()) return FALSE;
  const int last = static_cast<int>(list->choices.size()) - 1;
  switch (event->keyval) {
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      move_to(list, 0);
      return TRUE;
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
      move_to(list, last);
      return TRUE;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      move_to(list, list->cursor + 1);
      return TRUE;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      move_to(list, list->cursor < 0 ? last : list->cursor - 1);
      return TRUE;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down:
      move_to(list, list->cursor + choices_per_page(list));
      return TRUE;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
      move_to(list, list->cursor - choices_per_page(list));
      return TRUE;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
      if (list->cursor < 0) return TRUE;
      finish(list, list->choices[list->cursor]);
      gtk_popover_popdown(GTK_POPOVER(list->popover));
      return TRUE;
    default:
      return FALSE;
  }
}

// Tells the debug log where the list was drawn in the window, once GTK has placed it.
gboolean log_place(gpointer data) {
  auto* popover = static_cast<GtkWidget*>(data);
  GdkWindow* drawn = gtk_widget_get_window(popover);
  GtkWidget* top = gtk_widget_get_toplevel(popover);
  GdkWindow* window = gtk_widget_get_window(top);
  if (drawn != nullptr && window != nullptr && gtk_widget_get_mapped(popover)) {
    int x = 0, y = 0, left = 0, top_edge = 0;
    gdk_window_get_origin(drawn, &x, &y);
    gdk_window_get_origin(window, &left, &top_edge);
    g_debug("option list at %d,%d %dx%d in a window of %dx%d", x - left, y - top_edge,
            gdk_window_get_width(drawn), gdk_window_get_height(drawn), gdk_window_get_width(window),
            gdk_window_get_height(window));
  }
  g_object_unref(popover);
  return G_SOURCE_REMOVE;
}

void on_placed(GtkWidget* popover, GdkRectangle* allocation, gpointer) {
  if (!gtk_widget_get_mapped(popover) || allocation->width <= 1) return;
  g_signal_handlers_disconnect_by_func(popover, reinterpret_cast<gpointer>(&on_placed), nullptr);
  g_idle_add(&log_place, g_object_ref(popover));
}

GtkWidget* option_row(WebKitOptionMenuItem* item) {
  const gchar* text = webkit_option_menu_item_get_label(item);
  GtkWidget* label = gtk_label_new(nullptr);
  if (webkit_option_menu_item_is_group_label(item)) {
    gchar* bold = g_markup_printf_escaped("<b>%s</b>", text != nullptr ? text : "");
    gtk_label_set_markup(GTK_LABEL(label), bold);
    g_free(bold);
  } else {
    gtk_label_set_text(GTK_LABEL(label), text != nullptr ? text : "");
  }
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  // A long label is cut with an ellipsis on screen (its tooltip holds it whole) instead of widening
  // the list past the window.
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_widget_set_margin_start(label, webkit_option_menu_item_is_group_child(item) ? 20 : 8);
  gtk_widget_set_margin_end(label, 8);
  gtk_widget_set_margin_top(label, 4);
  gtk_widget_set_margin_bottom(label, 4);
  GtkWidget* row = gtk_list_box_row_new();
  gtk_container_add(GTK_CONTAINER(row), label);
  const gchar* tooltip = webkit_option_menu_item_get_tooltip(item);
  gtk_widget_set_tooltip_text(row, tooltip != nullptr && *tooltip != '\0' ? tooltip : text);
  return row;
}

}  // namespace

void destroy_when_closed(GtkPopover* popover) {
  g_signal_connect(popover, "closed", G_CALLBACK(destroy_later), nullptr);
}

OptionListPlace place_option_list(int view_width, int view_height, int anchor_y, int anchor_height,
                                  int list_height) {
  const int below = view_height - (anchor_y + anchor_height) - kChrome;
  const int above = anchor_y - kChrome;
  OptionListPlace place;
  place.above = list_height > below && (list_height <= above || above > below);
  place.max_height = std::max(kSmallestList, place.above ? above : below);
  place.max_width = std::max(kSmallestList, view_width - 2 * kEdge);
  return place;
}

gboolean show_option_list(WebKitWebView* view, WebKitOptionMenu* menu, GdkEvent*, GdkRectangle* anchor,
                          gpointer) {
  auto* list = new OptionList;
  list->menu = WEBKIT_OPTION_MENU(g_object_ref(menu));

  GtkWidget* box = gtk_list_box_new();
  list->box = GTK_LIST_BOX(box);
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(box), GTK_SELECTION_SINGLE);
  gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(box), TRUE);
  const guint count = webkit_option_menu_get_n_items(menu);
  for (guint i = 0; i < count; ++i) {
    WebKitOptionMenuItem* item = webkit_option_menu_get_item(menu, i);
    GtkWidget* row = option_row(item);
    g_object_set_data(G_OBJECT(row), kIndexKey, GINT_TO_POINTER(static_cast<int>(i) + 1));
    const bool choosable =
        !webkit_option_menu_item_is_group_label(item) && webkit_option_menu_item_is_enabled(item);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), choosable);
    gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), choosable);
    // A row that cannot be chosen (a group's label, a disabled option) is drawn greyed and takes
    // neither the pointer nor the keyboard.
    if (!choosable) gtk_widget_set_sensitive(row, FALSE);
    gtk_list_box_insert(GTK_LIST_BOX(box), row, -1);
    if (choosable) {
      if (webkit_option_menu_item_is_selected(item)) list->cursor = static_cast<int>(list->choices.size());
      list->choices.push_back(static_cast<int>(i));
    }
  }

  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scrolled), TRUE);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scrolled), TRUE);
  gtk_container_add(GTK_CONTAINER(scrolled), box);
  // Moving among the options scrolls the list to the one in focus.
  list->scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
  gtk_container_set_focus_vadjustment(GTK_CONTAINER(box), list->scroll);
  gtk_widget_show_all(scrolled);

  int list_height = 0;
  gtk_widget_get_preferred_height(box, nullptr, &list_height);
  const OptionListPlace place = place_option_list(gtk_widget_get_allocated_width(GTK_WIDGET(view)),
                                                  gtk_widget_get_allocated_height(GTK_WIDGET(view)),
                                                  anchor->y, anchor->height, list_height);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled), place.max_height);
  gtk_scrolled_window_set_max_content_width(GTK_SCROLLED_WINDOW(scrolled), place.max_width);
  gtk_widget_set_size_request(scrolled, std::min(anchor->width, place.max_width), -1);

  list->popover = gtk_popover_new(GTK_WIDGET(view));
  GtkPopover* popover = GTK_POPOVER(list->popover);
  gtk_popover_set_pointing_to(popover, anchor);
  gtk_popover_set_position(popover, place.above ? GTK_POS_TOP : GTK_POS_BOTTOM);
  gtk_popover_set_constrain_to(popover, GTK_POPOVER_CONSTRAINT_WINDOW);
  gtk_popover_set_modal(popover, TRUE);
  gtk_container_add(GTK_CONTAINER(popover), scrolled);
  g_signal_connect(box, "row-activated", G_CALLBACK(on_row_activated), list);
  g_signal_connect(popover, "closed", G_CALLBACK(on_closed), list);
  destroy_when_closed(popover);
  g_signal_connect(popover, "destroy", G_CALLBACK(on_destroy), list);
  g_signal_connect_after(popover, "map", G_CALLBACK(on_mapped), list);
  // Keys reach the row that has the focus first and then its list; the popover takes them when no
  // row has the focus yet.
  g_signal_connect(box, "key-press-event", G_CALLBACK(on_key), list);
  g_signal_connect(popover, "key-press-event", G_CALLBACK(on_key), list);
  g_signal_connect_after(popover, "size-allocate", G_CALLBACK(on_placed), nullptr);
  list->close_handler = g_signal_connect(menu, "close", G_CALLBACK(on_menu_close), list);
  gtk_popover_popup(popover);
  return TRUE;
}

}  // namespace kovra::platform::shell
