// The real program in a virtual display: its window "Kovra Desktop" appears, the page's first call
// (app_info) is answered, and the window's close button goes through the page and the ordered exit
// to exit code 0.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/shell/child_process.hpp"

namespace kovra::tests {
namespace {

std::string window_name(Display* display, Window window) {
  std::string name;
  XTextProperty property;
  if (XGetWMName(display, window, &property) != 0 && property.value != nullptr) {
    name.assign(reinterpret_cast<char*>(property.value), property.nitems);
    XFree(property.value);
  }
  return name;
}

// The top-level window with this title, or None.
Window find_window(Display* display, const std::string& title) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = None;
  if (XQueryTree(display, root, &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count && found == None; ++i) {
      XWindowAttributes attributes;
      if (window_name(display, children[i]) == title &&
          XGetWindowAttributes(display, children[i], &attributes) != 0 &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
    }
    if (children != nullptr) XFree(children);
  }
  return found;
}

// What a window manager sends when the user presses the close button.
void request_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

// A key typed on the real keyboard, delivered to the window that has the focus.
void press_key(Display* display, Window window, KeySym symbol) {
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  const KeyCode code = XKeysymToKeycode(display, symbol);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
}

TEST(DesktopWindow, OpensAnswersTheFirstCallAndClosesThroughTheOrderedExit) {
  char folder_template[] = "/tmp/kovra-window-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::string home = folder_template;
  // An argument that names no mode starts the normal mode and is ignored.
  ChildProcess child({KOVRA_DESKTOP_BIN, "--help"}, environment_with({{"G_MESSAGES_DEBUG", "kovra-shell"},
                                                                      {"XDG_DATA_HOME", home + "/data"},
                                                                      {"XDG_CONFIG_HOME", home + "/config"},
                                                                      {"XDG_CACHE_HOME", home + "/cache"}}));
  ASSERT_TRUE(child.started());
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);

  Window window = None;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (window == None && std::chrono::steady_clock::now() < deadline && child.running()) {
    window = find_window(display, "Kovra Desktop");
    if (window == None) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(window, None) << child.stderr_text();
  XWindowAttributes attributes;
  ASSERT_NE(XGetWindowAttributes(display, window, &attributes), 0);
  EXPECT_EQ(attributes.width, 1360);
  EXPECT_EQ(attributes.height, 900);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_NE(XGetWMNormalHints(display, window, &hints, &supplied), 0);
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 850);
  EXPECT_EQ(hints.min_height, 600);

  ASSERT_TRUE(child.wait_for_stderr("command app_info answered (resolved)", std::chrono::seconds(60)))
      << child.stderr_text();

  // Closing is held back for the page, which asks the user first ("ออกจากระบบไหม?") and confirms
  // through the ordered exit once the key y answers it; exit code 0 comes only from there. The key
  // is repeated until the process ends, because the question appears only after the page got the
  // close request; a y before that, or a second one while the exit runs, does nothing.
  EXPECT_TRUE(child.running());
  request_close(display, window);
  std::optional<int> status;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!status && std::chrono::steady_clock::now() < deadline) {
    press_key(display, window, XK_y);
    status = child.wait_exit(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << child.stderr_text();
  XCloseDisplay(display);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace kovra::tests
