// What the end-to-end tests share: screenshots of the window once WebKit has painted, the driver's
// state reports, clicks with the real pointer where the driver says, typing on the real keyboard,
// and placeholder keys in the test's throwaway keyring.
#pragma once
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/api/api.hpp"
#include "app/api/credentials.hpp"
#include "app/api/profiles.hpp"
#include "core/secret.hpp"
#include "tests/e2e/service_connection.hpp"
#include "tests/shell/child_process.hpp"
#include "tests/shell/x_window.hpp"

namespace kovra::tests {

// What the window shows, as RGB rows; empty when it cannot be read.
inline std::vector<guchar> window_pixels(Display* display, Window window, int& width, int& height) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0) return {};
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  width = attributes.width;
  height = attributes.height;
  std::vector<guchar> rgb;
  rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      rgb.push_back(static_cast<guchar>((pixel & image->red_mask) >> 16));
      rgb.push_back(static_cast<guchar>((pixel & image->green_mask) >> 8));
      rgb.push_back(static_cast<guchar>(pixel & image->blue_mask));
    }
  }
  XDestroyImage(image);
  return rgb;
}

#ifdef KOVRA_E2E_SCREENSHOTS  // the folder the build names for the end-to-end tests
// Saves what the window shows as a PNG under the screenshot folder. WebKit paints the page some
// time after the page's state changed, so the picture is taken once it has stayed the same for
// 0.8 s, or after 4 s at most (a blinking caret never stays the same).
inline void save_screenshot(Display* display, Window window, const std::string& name) {
  int width = 0, height = 0;
  std::vector<guchar> shown = window_pixels(display, window, width, height);
  int unchanged = 0;
  for (int tries = 0; tries < 10 && unchanged < 2; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::vector<guchar> now = window_pixels(display, window, width, height);
    unchanged = now == shown ? unchanged + 1 : 0;
    shown = std::move(now);
  }
  ASSERT_FALSE(shown.empty()) << "the window could not be read";
  std::filesystem::create_directories(KOVRA_E2E_SCREENSHOTS);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(shown.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height,
                                               width * 3, nullptr, nullptr);
  const std::string path = std::string(KOVRA_E2E_SCREENSHOTS) + "/" + name + ".png";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  EXPECT_TRUE(saved) << (error != nullptr ? error->message : "") << " " << path;
  if (error != nullptr) g_error_free(error);
}
#endif

// Waits for the driver's report of a state, failing the test with the program's output if it does
// not come.
#define EXPECT_STATE(child, name)                                                                          \
  ASSERT_TRUE((child).wait_for_stderr(std::string("KOVRA-E2E state ") + (name), std::chrono::seconds(90))) \
      << (child).stderr_text()

// Stores a placeholder key in the slot's entry of the test's throwaway keyring.
inline void store_key(const app::Settings& settings, std::string_view slot) {
  ASSERT_EQ(store_placeholder_key(settings, slot), "");
}

// Clicks with the real pointer where the driver said ("KOVRA-E2E click <name> <x> <y>", page
// coordinates, which are the window's: the page fills it).
inline void click_where_told(ChildProcess& child, Display* display, Window window, const std::string& name) {
  const std::string mark = "KOVRA-E2E click " + name + " ";
  ASSERT_TRUE(child.wait_for_stderr(mark, std::chrono::seconds(90))) << child.stderr_text();
  const std::string output = child.stderr_text();
  std::istringstream place(output.substr(output.rfind(mark) + mark.size()));
  int x = 0, y = 0;
  ASSERT_TRUE(place >> x >> y) << output;
  int root_x = 0, root_y = 0;
  Window under = None;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y, &under);
  XTestFakeMotionEvent(display, -1, root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

// Types plain lower-case ASCII text on the real keyboard.
inline void type_text(Display* display, Window window, std::string_view text) {
  for (char c : text) press_key(display, window, c == ' ' ? XK_space : static_cast<KeySym>(XK_a + (c - 'a')));
}

// Presses y on the page's exit question until the program ends (at most 60 s); its exit status.
inline std::optional<int> press_yes_until_exit(Display* display, Window window, ChildProcess& child) {
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!status && std::chrono::steady_clock::now() < deadline) {
    press_key(display, window, XK_y);
    status = child.wait_exit(std::chrono::milliseconds(500));
  }
  return status;
}

// The program's connection settings under the throwaway home point at the fixture service, and the
// keyring holds placeholder keys for the Kovra slot and the profile's provider.
inline void connect_to(const std::filesystem::path& home, const std::string& origin) {
  ASSERT_EQ(connect_home_to(home, origin), "");
}

}  // namespace kovra::tests
