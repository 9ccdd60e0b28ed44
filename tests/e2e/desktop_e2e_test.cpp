// The real program in a virtual display, driven as a user drives it: open a project through the
// folder dialog, open two files in tabs, type into one, save it with Ctrl+S, check the file on
// disk, close the window and confirm the exit question. Screenshots of the main states are kept
// under the build folder for review; any script error, console error or policy report fails.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/api/api.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "tests/shell/child_process.hpp"
#include "tests/shell/x_window.hpp"

namespace kovra::tests {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kReadme = "# Fixture\n\nA project for the end-to-end test.\n";
constexpr const char* kApp = "print(\"hello\")\n";

// What the window shows, as RGB rows; empty when it cannot be read.
std::vector<guchar> window_pixels(Display* display, Window window, int& width, int& height) {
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

// Saves what the window shows as a PNG under the screenshot folder. WebKit paints the page some
// time after the page's state changed, so the picture is taken once it has stayed the same for
// 0.8 s, or after 4 s at most (a blinking caret never stays the same).
void save_screenshot(Display* display, Window window, const std::string& name) {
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
  fs::create_directories(KOVRA_E2E_SCREENSHOTS);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(shown.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height,
                                               width * 3, nullptr, nullptr);
  const std::string path = std::string(KOVRA_E2E_SCREENSHOTS) + "/" + name + ".png";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  EXPECT_TRUE(saved) << (error != nullptr ? error->message : "") << " " << path;
  if (error != nullptr) g_error_free(error);
}

// What happened to one file's content, from inotify events on its folder: a rename onto its name
// (a whole replacement) and writes into it in place. A close after opening for writing is not
// counted: the writer opens the original that way to check it, without writing to it.
class ContentWatch {
 public:
  ContentWatch(const fs::path& folder, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_MODIFY);
  }
  ~ContentWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return fd_ >= 0; }
  // {replacements, writes in place} so far.
  std::pair<int, int> changes() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name_ == event->name) {
          if (event->mask & IN_MOVED_TO) ++replaced_;
          if (event->mask & IN_MODIFY) ++modified_;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return {replaced_, modified_};
  }

 private:
  int fd_ = -1;
  std::string name_;
  int replaced_ = 0;
  int modified_ = 0;
};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for the driver's report of a state, failing the test with the program's output if it does
// not come.
#define EXPECT_STATE(child, name)                                                             \
  ASSERT_TRUE((child).wait_for_stderr(std::string("KOVRA-E2E state ") + (name), seconds(90))) \
      << (child).stderr_text()

TEST(DesktopEndToEnd, OpensEditsSavesAndExitsThroughTheRealPage) {
  runtime::testing::TempProject project;
  project.write("README.md", kReadme);
  project.write("src/app.py", kApp);
  const fs::path home = project.outside() / "home";
  // The service is a closed loopback port: nothing leaves this machine, and the project opens with
  // the source check's fallback.
  app::Settings settings = app::default_settings();
  settings.origin = "http://127.0.0.1:9";
  const fs::path config = home / "config" / "com.kovra.desktop";
  fs::create_directories(config);
  std::ofstream(config / "connection.json") << app::settings_to_file_text(settings);

  ContentWatch readme_changes(project.root(), "README.md");
  ContentWatch app_changes(project.root() / "src", "app.py");
  ASSERT_TRUE(readme_changes.ready() && app_changes.ready());

  ChildProcess child({KOVRA_E2E_PROGRAM}, environment_with({{"G_MESSAGES_DEBUG", "kovra-shell"},
                                                            {"XDG_DATA_HOME", (home / "data").string()},
                                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                                            {"XDG_CACHE_HOME", (home / "cache").string()},
                                                            {"KOVRA_E2E_DRIVER", KOVRA_E2E_DRIVER},
                                                            {"KOVRA_E2E_FOLDER", project.root().string()}}));
  ASSERT_TRUE(child.started());
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // The window goes away while the last key may still be on its way to it.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window window =
      wait_for_window(display, "Kovra Desktop", seconds(60), [&] { return child.running(); });
  ASSERT_NE(window, None) << child.stderr_text();

  EXPECT_STATE(child, "empty");
  save_screenshot(display, window, "1-empty");
  press_key(display, window, XK_F9);

  // The driver opened the project (the dialog answered with the fixture folder), opened app.py and
  // then README.md, and put the caret at the start of README.md.
  EXPECT_STATE(child, "editing");
  press_key(display, window, XK_k);
  press_key(display, window, XK_v);
  EXPECT_STATE(child, "unsaved");
  save_screenshot(display, window, "2-project-with-tab");
  EXPECT_EQ(read_bytes(project.path("README.md")), kReadme) << "typing alone must not write";
  press_key(display, window, XK_s, /*control=*/true);
  EXPECT_STATE(child, "saved");
  EXPECT_EQ(read_bytes(project.path("README.md")), std::string("kv") + kReadme);
  EXPECT_EQ(read_bytes(project.path("src/app.py")), kApp);

  request_close(display, window);
  EXPECT_STATE(child, "exit-question");
  save_screenshot(display, window, "3-exit-question");
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (!status && std::chrono::steady_clock::now() < deadline) {
    press_key(display, window, XK_y);
    status = child.wait_exit(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(status.has_value()) << child.stderr_text();
  EXPECT_EQ(*status, 0) << child.stderr_text();
  XCloseDisplay(display);

  // README.md was replaced exactly once, with the saved bytes, and nothing else was written.
  EXPECT_EQ(readme_changes.changes(), std::make_pair(1, 0));
  EXPECT_EQ(app_changes.changes(), std::make_pair(0, 0));
  EXPECT_EQ(read_bytes(project.path("README.md")), std::string("kv") + kReadme);
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(project.root())) {
    names.push_back(fs::relative(entry.path(), project.root()).string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"README.md", "src", "src/app.py"}));

  // The page reached the files through the Project Space commands: one open, one read per tab,
  // one save.
  const std::string output = child.stderr_text();
  const auto answers = [&output](const std::string& command) {
    const std::string line = "command " + command + " answered (resolved)";
    int count = 0;
    for (auto at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(answers("open_project"), 1) << output;
  EXPECT_EQ(answers("read_project_file"), 2) << output;
  EXPECT_EQ(answers("save_project_file"), 1) << output;
  EXPECT_EQ(output.find("KOVRA-E2E problem"), std::string::npos) << output;
  // WebKit's own console lines ("CONSOLE <source> ERROR ...") cover what the page's listeners
  // cannot see, such as a resource the policy refused before any script ran.
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.find("CONSOLE ") != std::string::npos && line.find(" ERROR ") != std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace kovra::tests
