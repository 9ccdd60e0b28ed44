// The popover of the in-window option list on a real display, closed as WebKit closes it: from the
// main loop, outside any key or click on the popover. It goes from the window once closed, and GTK
// has nothing to complain of on the way (a popover destroyed while GTK was still closing it was used
// after it was gone).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>

#include "platform/shell/option_list.hpp"

namespace kovra::tests {
namespace {

// GTK's critical notes and warnings, counted (and still printed).
int gtk_complaints = 0;
void count_complaint(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  ++gtk_complaints;
  g_log_default_handler(domain, level, message, data);
}

// Runs the main loop until `done` holds or 10 seconds have passed; whether it holds.
template <typename Done>
bool run_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done();
}

gboolean pop_down(gpointer popover) {
  gtk_popover_popdown(GTK_POPOVER(popover));
  return G_SOURCE_REMOVE;
}

TEST(OptionListPopover, ClosedFromTheMainLoopItGoesWithoutAComplaint) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  g_log_set_handler("Gtk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                    &count_complaint, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* anchor = gtk_button_new_with_label("select");
  gtk_container_add(GTK_CONTAINER(window), anchor);
  gtk_widget_show_all(window);
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(anchor) != FALSE; }));

  for (int round = 0; round < 2; ++round) {
    GtkWidget* popover = gtk_popover_new(anchor);
    GtkWidget* list = gtk_list_box_new();
    gtk_container_add(GTK_CONTAINER(list), gtk_label_new("Claude Sonnet 5"));
    gtk_container_add(GTK_CONTAINER(popover), list);
    gtk_widget_show_all(list);
    gtk_popover_set_modal(GTK_POPOVER(popover), TRUE);
    platform::shell::destroy_when_closed(GTK_POPOVER(popover));
    bool gone = false;
    g_signal_connect_swapped(popover, "destroy", G_CALLBACK(+[](bool* flag) { *flag = true; }), &gone);
    gtk_popover_popup(GTK_POPOVER(popover));
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(popover) != FALSE; })) << round;

    g_idle_add(&pop_down, popover);
    EXPECT_TRUE(run_until([&] { return gone; })) << round;
  }
  EXPECT_EQ(gtk_complaints, 0);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace kovra::tests
