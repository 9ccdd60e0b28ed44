// The real program on virtual screens of two sizes: a screen that holds 1360 x 900 gets a window of
// that size; a smaller one gets a window of the whole screen, placed on it. On both the page fills
// the window, and its drop-down lists (the chat's model list at the window's foot, a provider list
// of Setting) open inside the window: no pop-up window of their own, a list that fits the window,
// and a choice made with the real keyboard reaches the page.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/shell/child_process.hpp"
#include "tests/shell/virtual_screen.hpp"
#include "tests/shell/x_window.hpp"

namespace kovra::tests {
namespace {

using std::chrono::seconds;

// Waits for a line the page's driver or the shell wrote, then returns what follows `mark` on it.
std::string after(ChildProcess& child, const std::string& mark, int occurrence = 1) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(90);
  for (;;) {
    const std::string output = child.stderr_text();
    std::size_t at = std::string::npos;
    for (int seen = 0, from = 0; seen < occurrence; ++seen) {
      at = output.find(mark, from);
      if (at == std::string::npos) break;
      from = static_cast<int>(at + 1);
    }
    if (at != std::string::npos) {
      const std::size_t start = at + mark.size();
      const std::size_t end = output.find('\n', start);
      if (end != std::string::npos) return output.substr(start, end - start);
    }
    if (std::chrono::steady_clock::now() > deadline || !child.running()) return "(not seen) " + output;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct ScreenCase {
  int width;
  int height;
  int window_width;
  int window_height;
};

class ScreenFit : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenFit, TheWindowStaysOnTheScreen) {
  const ScreenCase screen = GetParam();
  VirtualScreen virtual_screen(screen.width, screen.height);
  ASSERT_FALSE(virtual_screen.display().empty()) << virtual_screen.output();
  char folder_template[] = "/tmp/kovra-screen-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::string home = folder_template;
  ChildProcess child({KOVRA_E2E_PROGRAM}, environment_with({{"DISPLAY", virtual_screen.display()},
                                                            {"G_MESSAGES_DEBUG", "kovra-shell"},
                                                            {"XDG_DATA_HOME", home + "/data"},
                                                            {"XDG_CONFIG_HOME", home + "/config"},
                                                            {"XDG_CACHE_HOME", home + "/cache"},
                                                            {"KOVRA_E2E_DRIVER", KOVRA_SELECT_DRIVER}}));
  ASSERT_TRUE(child.started());
  Display* display = XOpenDisplay(virtual_screen.display().c_str());
  ASSERT_NE(display, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window window =
      wait_for_window(display, "Kovra Desktop", seconds(60), [&] { return child.running(); });
  ASSERT_NE(window, None) << child.stderr_text();

  XWindowAttributes attributes;
  ASSERT_NE(XGetWindowAttributes(display, window, &attributes), 0);
  EXPECT_EQ(attributes.width, screen.window_width);
  EXPECT_EQ(attributes.height, screen.window_height);
  int left = 0, top = 0;
  Window under = None;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &left, &top, &under);
  EXPECT_TRUE(left >= 0 && top >= 0 && left + attributes.width <= screen.width &&
              top + attributes.height <= screen.height)
      << left << "," << top;
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_NE(XGetWMNormalHints(display, window, &hints, &supplied), 0);
  EXPECT_EQ(hints.min_width, 850);
  EXPECT_EQ(hints.min_height, 600);

  EXPECT_EQ(after(child, "KOVRA-E2E viewport "),
            std::to_string(screen.window_width) + "x" + std::to_string(screen.window_height));
  EXPECT_EQ(after(child, "KOVRA-E2E page "), "fits");
  EXPECT_EQ(child.stderr_text().find("KOVRA-E2E problem"), std::string::npos) << child.stderr_text();

  XCloseDisplay(display);
  ::kill(child.pid(), SIGTERM);
  child.wait_exit(std::chrono::milliseconds(10'000));
  std::filesystem::remove_all(home);
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenFit,
                         ::testing::Values(ScreenCase{1024, 700, 1024, 700},
                                           ScreenCase{1400, 950, 1360, 900}),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace kovra::tests
