// The real program on virtual screens of two sizes: a screen that holds 1360 x 900 gets a window of
// that size; a smaller one gets a window of the whole screen, placed on it. On both the page fills
// the window, and its drop-down lists (the chat's model list at the window's foot, a provider list
// of Setting) open inside the window: no pop-up window of their own, a list that fits the window,
// and a choice made with the real keyboard reaches the page, without a critical note or a warning
// from GTK on the program's output.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <expected>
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

// How long one screen may take from its start to its last line, inside ctest's time for the suite's
// two screens: past it the test fails, naming what it waited for, rather than being ended by ctest
// with nothing said. A wait of the driver gives up sooner (select_driver.js), saying what it waited for.
constexpr seconds kScreenTime{260};

// The lines the page's driver and the shell write, read as the test waits for them. All the waits of
// one screen share one bound (kScreenTime); a wait also ends at once when the driver reported a
// problem ("KOVRA-E2E problem ...", among them its own giving up: it waits for nothing more) or the
// program ended. A line that did not come fails the test, naming the line it waited for and why the
// wait ended, with the program's output.
class Lines {
 public:
  Lines(ChildProcess& child, std::chrono::steady_clock::time_point deadline)
      : child_(child), deadline_(deadline) {}

  // What follows `mark` on the `occurrence`-th line that holds it, or why it did not come.
  std::expected<std::string, std::string> after(const std::string& mark, int occurrence = 1) {
    for (;;) {
      const std::string output = child_.stderr_text();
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
      const char* why =
          output.find("KOVRA-E2E problem") != std::string::npos ? "the driver reported a problem"
          : !child_.running()                                   ? "the program ended"
          : std::chrono::steady_clock::now() > deadline_        ? "the test's time for this screen ran out"
                                                                : nullptr;
      if (why != nullptr) return std::unexpected("waited for \"" + mark + "\" (" + why + "):\n" + output);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  ChildProcess& child_;
  std::chrono::steady_clock::time_point deadline_;
};

// The windows the display shows at its top level.
int shown_top_level_windows(Display* display) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  int shown = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable)
        ++shown;
    }
    if (children != nullptr) XFree(children);
  }
  return shown;
}

// Clicks where the driver said ("<x> <y>" in the page's coordinates, which are the window's).
void click_where_told(Display* display, Window window, const std::string& place) {
  std::istringstream in(place);
  int x = 0, y = 0;
  ASSERT_TRUE(in >> x >> y) << place;
  click_at(display, window, x, y);
}

// How a test reaches the last option with the keyboard: End at once, or Home and then Down over every
// choice (the model list starts with a disabled "เลือกโมเดล", which the keys pass over).
enum class Reach { kEnd, kHomeThenDown };

// Opens the list the driver offers under `name`, checks it lies inside the window, and chooses its
// last option with the keyboard, then Return.
void choose_last(Lines& lines, Display* display, Window window, const std::string& name, int list,
                 int window_width, int window_height, Reach reach) {
  const auto in_view = lines.after("KOVRA-E2E " + name + " ");
  ASSERT_TRUE(in_view) << in_view.error();
  EXPECT_EQ(*in_view, "in view");
  const auto last = lines.after("KOVRA-E2E last " + name + " ");
  ASSERT_TRUE(last) << last.error();
  const int windows_before = shown_top_level_windows(display);
  const auto place = lines.after("KOVRA-E2E click " + name + " ");
  ASSERT_TRUE(place) << place.error();
  ASSERT_NO_FATAL_FAILURE(click_where_told(display, window, *place));
  const auto shown = lines.after("option list at ", list);
  ASSERT_TRUE(shown) << shown.error();
  int x = 0, y = 0, width = 0, height = 0, outer_width = 0, outer_height = 0;
  ASSERT_EQ(std::sscanf(shown->c_str(), "%d,%d %dx%d in a window of %dx%d", &x, &y, &width, &height,
                        &outer_width, &outer_height),
            6)
      << *shown;
  EXPECT_EQ(outer_width, window_width) << *shown;
  EXPECT_EQ(outer_height, window_height) << *shown;
  EXPECT_TRUE(x >= 0 && y >= 0 && x + width <= window_width && y + height <= window_height)
      << name << ": " << *shown;
  // Drawn in the window itself: no pop-up window of its own appeared on the screen.
  EXPECT_EQ(shown_top_level_windows(display), windows_before) << name;
  if (reach == Reach::kEnd) {
    press_key(display, window, XK_End);
  } else {
    const auto choices = lines.after("KOVRA-E2E choices " + name + " ");
    ASSERT_TRUE(choices) << choices.error();
    press_key(display, window, XK_Home);
    for (int i = 1; i < std::stoi(*choices); ++i) press_key(display, window, XK_Down);
    // One more Down stays on the last choice.
    press_key(display, window, XK_Down);
  }
  press_key(display, window, XK_Return);
  const auto chose = lines.after("KOVRA-E2E chose " + name + " ");
  ASSERT_TRUE(chose) << chose.error();
  EXPECT_EQ(*chose, *last);
}

struct ScreenCase {
  int width;
  int height;
  int window_width;
  int window_height;
};

class ScreenFit : public ::testing::TestWithParam<ScreenCase> {};

// The test's folder and its connection to the display, left behind whatever way the test ends.
struct Leftovers {
  std::string folder;
  Display* display = nullptr;
  ~Leftovers() {
    if (display != nullptr) XCloseDisplay(display);
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
};

TEST_P(ScreenFit, WindowAndItsDropDownListsStayOnTheScreen) {
  const ScreenCase screen = GetParam();
  const auto deadline = std::chrono::steady_clock::now() + kScreenTime;
  VirtualScreen virtual_screen(screen.width, screen.height);
  ASSERT_FALSE(virtual_screen.display().empty()) << virtual_screen.output();
  char folder_template[] = "/tmp/kovra-screen-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  Leftovers leftovers{folder_template};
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
  leftovers.display = display;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window window =
      wait_for_window(display, "Kovra Desktop", seconds(60), [&] { return child.running(); });
  ASSERT_NE(window, None) << "waited for the window \"Kovra Desktop\":\n" << child.stderr_text();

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

  Lines lines(child, deadline);
  const auto viewport = lines.after("KOVRA-E2E viewport ");
  ASSERT_TRUE(viewport) << viewport.error();
  EXPECT_EQ(*viewport, std::to_string(screen.window_width) + "x" + std::to_string(screen.window_height));
  const auto page = lines.after("KOVRA-E2E page ");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, "fits");
  ASSERT_NO_FATAL_FAILURE(choose_last(lines, display, window, "model", 1, screen.window_width,
                                      screen.window_height, Reach::kHomeThenDown));
  ASSERT_NO_FATAL_FAILURE(choose_last(lines, display, window, "provider", 2, screen.window_width,
                                      screen.window_height, Reach::kEnd));
  EXPECT_EQ(child.stderr_text().find("KOVRA-E2E problem"), std::string::npos) << child.stderr_text();
  // Opening, moving in and closing the lists leaves GTK nothing to complain of.
  for (const char* complaint : {"Gtk-CRITICAL", "Gtk-WARNING"})
    EXPECT_EQ(child.stderr_text().find(complaint), std::string::npos) << child.stderr_text();

  ::kill(child.pid(), SIGTERM);
  child.wait_exit(std::chrono::milliseconds(10'000));
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenFit,
                         ::testing::Values(ScreenCase{1024, 700, 1024, 700},
                                           ScreenCase{1400, 950, 1360, 900}),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace kovra::tests
