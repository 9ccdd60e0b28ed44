#pragma once
// Reading a GTK window from a test: the dialog shown now, and every widget inside one.

#include <gtk/gtk.h>

#include <vector>

namespace kovra::tests {

// The visible dialog among the toplevel windows (the last one listed), or null.
inline GtkWidget* shown_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* node = windows; node != nullptr; node = node->next) {
    if (GTK_IS_DIALOG(node->data) && gtk_widget_get_visible(GTK_WIDGET(node->data)))
      found = GTK_WIDGET(node->data);
  }
  g_list_free(windows);
  return found;
}

// Every widget inside `widget`, depth first.
inline void collect_widgets(GtkWidget* widget, std::vector<GtkWidget*>& found) {
  found.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* node = children; node != nullptr; node = node->next)
    collect_widgets(GTK_WIDGET(node->data), found);
  g_list_free(children);
}

}  // namespace kovra::tests
