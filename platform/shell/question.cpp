#include "platform/shell/question.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>

namespace kovra::platform::shell {
namespace {

// The message of a dialog takes at most half the height of the work area it opens on: with the
// title bar, the icon row and the buttons the dialog then stays well inside even a 1280x800 screen.
// Never below a few lines, so that a short work area still shows some of the text.
constexpr int kLeastMessageHeight = 160;
// For a display that names no monitor.
constexpr int kUnknownScreenMessageHeight = 360;

// The work area's height of the monitor the dialog opens on: the parent's, else the primary one,
// else the first; 0 when the display names none.
int work_area_height(GtkWindow* parent) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return 0;
  GdkMonitor* monitor = nullptr;
  if (parent != nullptr && gtk_widget_get_realized(GTK_WIDGET(parent)))
    monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(parent)));
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return 0;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return area.height;
}

// Whether the text under `adjustment` goes on below what a view of it can show.
bool text_goes_on(GtkAdjustment* adjustment) {
  return gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment) > 1.0;
}

// Shows or hides the line under the text to match the text; after GTK has laid the dialog out, since
// the line's own place changes the layout.
gboolean match_goes_on_line(gpointer data) {
  GtkWidget* goes_on = GTK_WIDGET(data);
  auto* adjustment = static_cast<GtkAdjustment*>(g_object_get_data(G_OBJECT(goes_on), "kovra-adjustment"));
  if (adjustment != nullptr) gtk_widget_set_visible(goes_on, text_goes_on(adjustment));
  return G_SOURCE_REMOVE;
}

// Shows the line under the text while the text goes on below what is in sight: not at all when the
// whole text fits, and see-through (keeping its place, so nothing moves) once the end is in sight.
void on_text_scrolled(GtkAdjustment* adjustment, gpointer data) {
  GtkWidget* goes_on = GTK_WIDGET(data);
  const double hidden = gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment);
  gtk_widget_set_opacity(goes_on, gtk_adjustment_get_value(adjustment) < hidden - 1.0 ? 1.0 : 0.0);
  if (text_goes_on(adjustment) != static_cast<bool>(gtk_widget_get_visible(goes_on))) {
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, match_goes_on_line, g_object_ref(goes_on), g_object_unref);
  }
}

// Puts the dialog's message (its title line and text) into a scrolled area no taller than the
// screen allows, and lets a long word (a path, a quoted argument) break anywhere so that no line
// widens the dialog past the screen. The whole text stays there to read (scrolled); only the
// buttons' place is kept. The scroll bar takes a place of its own beside the text rather than
// appearing over it only while the pointer moves, and a line under the text says when more follows.
void keep_buttons_in_sight(GtkMessageDialog* dialog, GtkWindow* parent) {
  GtkWidget* message = gtk_message_dialog_get_message_area(dialog);
  GtkWidget* holder = gtk_widget_get_parent(message);
  GList* children = gtk_container_get_children(GTK_CONTAINER(message));
  for (GList* node = children; node != nullptr; node = node->next) {
    if (GTK_IS_LABEL(node->data)) gtk_label_set_line_wrap_mode(GTK_LABEL(node->data), PANGO_WRAP_WORD_CHAR);
  }
  g_list_free(children);

  const int screen = work_area_height(parent);
  const int limit = screen > 0 ? std::max(kLeastMessageHeight, screen / 2) : kUnknownScreenMessageHeight;
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), limit);
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
  gtk_widget_set_hexpand(scroller, TRUE);
  gtk_widget_set_vexpand(scroller, TRUE);

  g_object_ref(message);
  gtk_container_remove(GTK_CONTAINER(holder), message);
  gtk_container_add(GTK_CONTAINER(scroller), message);  // inside a viewport of its own
  g_object_unref(message);
  if (GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(scroller)); GTK_IS_VIEWPORT(viewport)) {
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
    gtk_widget_show(viewport);
  }
  GtkWidget* goes_on = gtk_label_new(std::string(kTextGoesOn).c_str());
  gtk_widget_set_halign(goes_on, GTK_ALIGN_START);
  gtk_widget_set_no_show_all(goes_on, TRUE);  // shown by match_goes_on_line alone
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_box_pack_start(GTK_BOX(column), scroller, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(column), goes_on, FALSE, FALSE, 0);
  if (GTK_IS_BOX(holder)) {
    gtk_box_pack_start(GTK_BOX(holder), column, TRUE, TRUE, 0);
  } else {
    gtk_container_add(GTK_CONTAINER(holder), column);
  }
  GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  // The line holds the adjustment, and the adjustment's signals reach the line only while it lives.
  g_object_set_data_full(G_OBJECT(goes_on), "kovra-adjustment", g_object_ref(vertical), g_object_unref);
  g_signal_connect_object(vertical, "changed", G_CALLBACK(on_text_scrolled), goes_on, GConnectFlags(0));
  g_signal_connect_object(vertical, "value-changed", G_CALLBACK(on_text_scrolled), goes_on, GConnectFlags(0));
  gtk_widget_show(scroller);
  gtk_widget_show(column);
}

void show_focus_ring(GtkWidget* dialog, gpointer) { gtk_window_set_focus_visible(GTK_WINDOW(dialog), TRUE); }

// Makes `button` the dialog's default, the one Enter presses: GTK's default, the theme's highlighted
// look, the focus and its ring, so the user sees which answer Enter gives before pressing it. GTK
// hides the ring again each time a window without a parent is mapped, so it is shown after that.
void make_default(GtkWidget* dialog, GtkWidget* button) {
  gtk_widget_set_can_default(button, TRUE);
  gtk_widget_grab_default(button);
  gtk_style_context_add_class(gtk_widget_get_style_context(button), GTK_STYLE_CLASS_SUGGESTED_ACTION);
  gtk_widget_grab_focus(button);
  show_focus_ring(dialog, nullptr);
  g_signal_connect_after(dialog, "map", G_CALLBACK(show_focus_ring), nullptr);
}

struct Pending {
  std::function<void(bool)> answered;
};

gboolean on_key(GtkWidget* dialog, GdkEventKey* event, gpointer) {
  switch (gdk_keyval_to_lower(event->keyval)) {
    case GDK_KEY_y:
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
      return TRUE;
    case GDK_KEY_n:
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
      return TRUE;
    default:
      return FALSE;  // Escape closes the dialog, which answers no
  }
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  auto answered = std::move(pending->answered);
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees pending
  if (answered) answered(response == GTK_RESPONSE_YES);
}

GtkWidget* message_dialog(GtkWindow* parent, const std::string& title, const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  keep_buttons_in_sight(GTK_MESSAGE_DIALOG(dialog), parent);
  return dialog;
}

}  // namespace

void ask_question(GtkWindow* parent, const Question& question, std::function<void(bool yes)> answered) {
  GtkWidget* dialog = message_dialog(parent, question.title, question.text);
  GtkWidget* no = gtk_dialog_add_button(GTK_DIALOG(dialog), question.no.c_str(), GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(dialog), question.yes.c_str(), GTK_RESPONSE_YES);
  auto* pending = new Pending{std::move(answered)};
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), pending,
      [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(dialog);
  make_default(dialog, no);
}

void show_notice(GtkWindow* parent, const std::string& title, const std::string& text) {
  GtkWidget* dialog = message_dialog(parent, title, text);
  GtkWidget* close = gtk_dialog_add_button(GTK_DIALOG(dialog), "ปิด", GTK_RESPONSE_CLOSE);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(dialog);
  make_default(dialog, close);
}

GtkWidget* new_confirmation(const ConfirmDialog& dialog) {
  // No parent: the question stands on its own, so a run confirmed from a task never waits on the
  // state of the main window. Centred on the screen, where none of it starts off the edge.
  const bool custom = !dialog.accept_label.empty();
  GtkWidget* question =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, custom ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING,
                             custom ? GTK_BUTTONS_NONE : GTK_BUTTONS_YES_NO, "%s", dialog.text.c_str());
  if (custom) {
    gtk_dialog_add_button(GTK_DIALOG(question), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(question), dialog.accept_label.c_str(), GTK_RESPONSE_YES);
  }
  gtk_window_set_title(GTK_WINDOW(question), dialog.title.c_str());
  gtk_window_set_position(GTK_WINDOW(question), GTK_WIN_POS_CENTER);
  keep_buttons_in_sight(GTK_MESSAGE_DIALOG(question), nullptr);
  // The scrolled text could take the focus: it stays on the no button, where GTK puts it.
  make_default(question, gtk_dialog_get_widget_for_response(GTK_DIALOG(question),
                                                            custom ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_NO));
  return question;
}

}  // namespace kovra::platform::shell
