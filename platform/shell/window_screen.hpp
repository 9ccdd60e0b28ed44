// Fits a GTK window to the screen it opens on (the sizes are chosen in window_fit.hpp): its default
// size and place from the primary monitor's work area, and once it is shown and framed by the
// window manager, a correction that keeps the frame inside that area.
#pragma once
#include <gtk/gtk.h>

#include "platform/shell/window_fit.hpp"

namespace kovra::platform::shell {

// Call before the window is shown. Main thread.
void fit_to_screen(GtkWindow* window, const WindowSize& size);

}  // namespace kovra::platform::shell
