#include "platform/shell/window_screen.hpp"

namespace kovra::platform::shell {
namespace {

// The work area of the monitor the window opens on: the primary one, else the first.
ScreenRect primary_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

struct Fitting {
  WindowSize size;
  ScreenRect area;
};

// Once shown, the window manager's frame is known: a frame that sticks out of the work area brings
// the window inside it. Runs once.
gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  const Fitting fitting = *static_cast<Fitting*>(data);
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&on_first_map), data);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gtk_widget_get_window(widget), &frame);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  const auto fit = keep_frame_inside({frame.x, frame.y, frame.width, frame.height}, width, height,
                                     fitting.size, fitting.area);
  if (fit) {
    gtk_window_resize(GTK_WINDOW(widget), fit->width, fit->height);
    if (fit->place) gtk_window_move(GTK_WINDOW(widget), fit->place->x, fit->place->y);
  }
  return FALSE;
}

}  // namespace

void fit_to_screen(GtkWindow* window, const WindowSize& size) {
  const ScreenRect area = primary_work_area();
  const WindowFit fit = fit_to_work_area(size, area);
  gtk_window_set_default_size(window, fit.width, fit.height);
  if (fit.place) gtk_window_move(window, fit.place->x, fit.place->y);
  g_signal_connect_data(
      window, "map-event", G_CALLBACK(&on_first_map), new Fitting{size, area},
      [](gpointer data, GClosure*) { delete static_cast<Fitting*>(data); }, GConnectFlags{});
}

}  // namespace kovra::platform::shell
