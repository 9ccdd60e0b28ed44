#include "platform/shell/window_fit.hpp"

#include <algorithm>

namespace kovra::platform::shell {
namespace {

// What the window may take of `room` along one side: all it wants when that fits, else the room,
// but never less than its minimum.
int fitted(int wanted, int minimum, int room) { return std::max(minimum, std::min(wanted, room)); }

// The start of a span of `size` inside [start, start + room), as near `at` as it can be; the start
// of the room when the span is longer.
int clamp_start(int at, int size, int start, int room) {
  if (size >= room) return start;
  return std::clamp(at, start, start + room - size);
}

bool known(const ScreenRect& area) { return area.width > 0 && area.height > 0; }

}  // namespace

WindowFit fit_to_work_area(const WindowSize& wanted, const ScreenRect& area) {
  if (!known(area)) return {wanted.width, wanted.height, std::nullopt};
  WindowFit fit{fitted(wanted.width, wanted.min_width, area.width),
                fitted(wanted.height, wanted.min_height, area.height), std::nullopt};
  if (wanted.width > area.width || wanted.height > area.height) {
    fit.place = ScreenRect{area.x, area.y, fit.width, fit.height};
  }
  return fit;
}

std::optional<WindowFit> keep_frame_inside(const ScreenRect& frame, int width, int height,
                                           const WindowSize& limits, const ScreenRect& area) {
  if (!known(area)) return std::nullopt;
  const int border_width = std::max(0, frame.width - width);
  const int border_height = std::max(0, frame.height - height);
  WindowFit fit{fitted(width, limits.min_width, area.width - border_width),
                fitted(height, limits.min_height, area.height - border_height), std::nullopt};
  const int outer_width = fit.width + border_width;
  const int outer_height = fit.height + border_height;
  const ScreenRect place{clamp_start(frame.x, outer_width, area.x, area.width),
                         clamp_start(frame.y, outer_height, area.y, area.height), fit.width, fit.height};
  if (fit.width == width && fit.height == height && place.x == frame.x && place.y == frame.y)
    return std::nullopt;
  fit.place = place;
  return fit;
}

}  // namespace kovra::platform::shell
