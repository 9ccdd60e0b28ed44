/*
 * Checks the two sizing choices as tables of plain numbers, without a screen or a window. Each
 * result is turned into a short text, so one comparison covers the size and whether a place was
 * chosen.
 */
#include "platform/shell/window_fit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::platform::shell {
namespace {

// Wanted 1360x900, never below 850x600. The second test uses only the minimum, as its limits.
constexpr WindowSize kMain{1360, 900, 850, 600};

std::string described(const WindowFit& fit) {
  std::string text = std::to_string(fit.width) + "x" + std::to_string(fit.height);
  // No " at " part means the place is left to the window manager. The place's own width and height
  // are not shown.
  if (fit.place) text += " at " + std::to_string(fit.place->x) + "," + std::to_string(fit.place->y);
  return text;
}

TEST(WindowFit, OpensAtItsSizeOnlyWhereTheWorkAreaHoldsIt) {
  struct Case {
    const char* name;
    ScreenRect area;
    const char* expected;
  };
  // A place is expected as soon as one side is short: the side dock leaves 1216 of 1360 in width,
  // so the window goes to 64,0 although its height fits.
  const std::vector<Case> cases{
      {"a screen larger than the window", {0, 0, 1400, 950}, "1360x900"},
      {"exactly the window's size", {0, 0, 1360, 900}, "1360x900"},
      {"a small laptop screen", {0, 0, 1024, 700}, "1024x700 at 0,0"},
      {"a top panel takes 32 pixels", {0, 32, 1366, 736}, "1360x736 at 0,32"},
      {"a side dock, narrow only", {64, 0, 1216, 1000}, "1216x900 at 64,0"},
      {"below the minimum", {0, 0, 800, 500}, "850x600 at 0,0"},
      {"the second monitor of two", {1920, 0, 1280, 800}, "1280x800 at 1920,0"},
      {"not known", {0, 0, 0, 0}, "1360x900"},
  };
  for (const Case& c : cases) EXPECT_EQ(described(fit_to_work_area(kMain, c.area)), c.expected) << c.name;
}

TEST(WindowFit, AFrameThatSticksOutShrinksAndMovesTheWindowIntoTheWorkArea) {
  struct Case {
    const char* name;
    ScreenRect frame;
    int width;
    int height;
    ScreenRect area;
    const char* expected;  // empty: left as it is
  };
  // With borders of 8 and 41 (1032-1024, 741-700), a 1024x736 area leaves 1016x695 for the window.
  // With room to spare, only the place changes: 1600-1370 puts the frame's left edge at 230.
  const std::vector<Case> cases{
      {"no window manager: the frame is the window", {0, 0, 1024, 700}, 1024, 700, {0, 0, 1024, 700}, ""},
      {"a title bar of 37 on a full-height window",
       {0, 0, 1024, 737},
       1024,
       700,
       {0, 0, 1024, 700},
       "1024x663 at 0,0"},
      {"borders and a title bar, placed below a panel",
       {0, 40, 1032, 741},
       1024,
       700,
       {0, 32, 1024, 736},
       "1016x695 at 0,32"},
      {"room to spare, placed partly off the right",
       {500, 10, 1370, 937},
       1360,
       900,
       {0, 0, 1600, 1000},
       "1360x900 at 230,10"},
      {"inside already", {20, 20, 1370, 937}, 1360, 900, {0, 0, 1600, 1000}, ""},
      {"at its minimum in the corner already", {0, 0, 858, 637}, 850, 600, {0, 0, 800, 560}, ""},
      {"at its minimum, placed away from the corner",
       {30, 30, 858, 637},
       850,
       600,
       {0, 0, 800, 560},
       "850x600 at 0,0"},
  };
  for (const Case& c : cases) {
    const auto fit = keep_frame_inside(c.frame, c.width, c.height, kMain, c.area);
    // No correction and the empty expected text compare as equal.
    EXPECT_EQ(fit ? described(*fit) : "", c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kovra::platform::shell
