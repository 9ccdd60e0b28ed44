// The main window's size and place on a screen that may be smaller than the size it asks for. The
// window opens at its configured size where the monitor's work area (the screen less its panels)
// holds that, else at the work area's size, never below its minimum; a window that had to give up
// size is put at the work area's corner, so none of it starts off screen. Once the window manager
// has framed the window, its title bar and borders count too: a frame that sticks out of the work
// area shrinks the window by what sticks out and moves it in. Pure choices over sizes; the shell
// reads the work area and the frame from GDK.
#pragma once
#include <optional>

namespace kovra::platform::shell {

// A rectangle in screen pixels (logical, as GDK gives them).
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct WindowSize {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct WindowFit {
  int width = 0;
  int height = 0;
  // Where the window's frame goes; nothing leaves the place to the window manager.
  std::optional<ScreenRect> place;
};

// The size the window opens at on this work area; an empty area (not known) keeps the wanted size.
WindowFit fit_to_work_area(const WindowSize& wanted, const ScreenRect& area);

// The window's new size and place when its frame (the window with the window manager's title bar
// and borders) does not lie inside the work area; nothing when it does. `width` and `height` are the
// window's own size inside the frame.
std::optional<WindowFit> keep_frame_inside(const ScreenRect& frame, int width, int height,
                                           const WindowSize& limits, const ScreenRect& area);

}  // namespace kovra::platform::shell
