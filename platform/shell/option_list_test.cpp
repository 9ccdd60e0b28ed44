/*
 * Runs the placement arithmetic over a table of view, anchor and list heights, without creating a
 * widget, and checks the side and the size limits.
 */
#include "platform/shell/option_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::platform::shell {
namespace {

TEST(OptionList, OpensOnTheSideWithRoomAndNeverTakesMoreThanThatSide) {
  struct Case {
    const char* name;
    int view_height;
    int anchor_y;
    int list_height;
    bool above;
    int max_height;
  };
  // A select 30 pixels high in a view 1024 wide; the popover's arrow and border take 32 beside it.
  const std::vector<Case> cases{
      {"a short list under a select near the top", 700, 100, 200, false, 538},
      {"a long list under a select near the top: below, scrolled", 700, 100, 800, false, 538},
      {"the model list at the foot of a small window: above, scrolled", 700, 640, 840, true, 608},
      {"a short list at the foot: above, whole", 700, 640, 200, true, 608},
      {"exactly fits below", 700, 300, 338, false, 338},
      {"fits only above", 900, 500, 400, true, 468},
      {"fits on neither side, more room below", 700, 200, 900, false, 438},
      {"no room anywhere still shows two rows", 100, 40, 300, true, 56},
  };
  for (const Case& c : cases) {
    // For the exact fit, 700 - (300 + 30) - 32 leaves 338 below, which a list of 338 does not
    // exceed, so it stays below. With no room, -2 below against 8 above picks above, and the
    // height is raised to 56.
    const OptionListPlace place = place_option_list(1024, c.view_height, c.anchor_y, 30, c.list_height);
    EXPECT_EQ(place.above, c.above) << c.name;
    EXPECT_EQ(place.max_height, c.max_height) << c.name;
    // This 32 is the 16 pixel edge kept on both sides, not the popover's own 32.
    EXPECT_EQ(place.max_width, 1024 - 32) << c.name;
  }
}

}  // namespace
}  // namespace kovra::platform::shell
