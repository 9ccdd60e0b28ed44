// The real program in a virtual display, driven as a user drives it: open a project through the
// folder dialog, open two files in tabs, type into one, save it with Ctrl+S, check the file on
// disk, then hold a chat turn against the fixture service's full-turn scenario (type a message,
// watch the progress and the streamed answer, open the proposal's plan), close the window and
// confirm the exit question. Screenshots of the main states are kept under the build folder for
// review; any script error, console error or policy report fails.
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
#include "app/api/credentials.hpp"
#include "app/api/profiles.hpp"
#include "core/secret.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "tests/e2e/program_environment.hpp"
#include "tests/fixture_service/full_turn.hpp"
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

// Stores a placeholder key in the slot's entry of the test's throwaway keyring.
void store_key(const app::Settings& settings, std::string_view slot) {
  auto target = app::credential_target(settings, slot);
  ASSERT_TRUE(target.has_value()) << target.error().message;
  auto written = app::write_credential(*target, core::SecretString(std::string("e2e-placeholder-key")));
  ASSERT_TRUE(written.has_value()) << written.error().message;
}

// Clicks with the real pointer where the driver said ("KOVRA-E2E click <name> <x> <y>", page
// coordinates, which are the window's: the page fills it).
void click_where_told(ChildProcess& child, Display* display, Window window, const std::string& name) {
  const std::string mark = "KOVRA-E2E click " + name + " ";
  ASSERT_TRUE(child.wait_for_stderr(mark, seconds(90))) << child.stderr_text();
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
void type_text(Display* display, Window window, std::string_view text) {
  for (char c : text) press_key(display, window, c == ' ' ? XK_space : static_cast<KeySym>(XK_a + (c - 'a')));
}

TEST(DesktopEndToEnd, OpensEditsSavesChatsAndExitsThroughTheRealPage) {
  runtime::testing::TempProject project;
  project.write("README.md", kReadme);
  project.write("src/app.py", kApp);
  const fs::path home = project.outside() / "home";
  // The service is the loopback fixture playing a whole chat turn: nothing leaves this machine.
  fixture::FixtureService service;
  fixture::serve_full_turn(service);
  ASSERT_TRUE(service.start().has_value());
  app::Settings settings = app::default_settings();
  settings.origin = service.origin();
  settings.profile = "chatgpt";
  settings.effort = "high";
  const fs::path config = home / "config" / "com.kovra.desktop";
  fs::create_directories(config);
  std::ofstream(config / "connection.json") << app::settings_to_file_text(settings);
  store_key(settings, app::kKovraSlot);
  auto profile = app::resolve_profile(settings);
  ASSERT_TRUE(profile.has_value());
  store_key(settings, profile->provider);

  ContentWatch readme_changes(project.root(), "README.md");
  ContentWatch app_changes(project.root() / "src", "app.py");
  ASSERT_TRUE(readme_changes.ready() && app_changes.ready());

  ChildProcess child(
      {KOVRA_E2E_PROGRAM},
      program_environment(home, KOVRA_E2E_DRIVER, {{"KOVRA_E2E_FOLDER", project.root().string()}}));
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

  // The chat: the Project Space scanned again after the save, then a message typed on the real
  // keyboard and sent with Enter.
  click_where_told(child, display, window, "rescan");
  ASSERT_TRUE(child.wait_for_stderr("command rescan_project answered (resolved)", seconds(60)))
      << child.stderr_text();
  press_key(display, window, XK_F9);
  click_where_told(child, display, window, "chat-tab");
  EXPECT_STATE(child, "chat-ready");
  type_text(display, window, "add a line");
  press_key(display, window, XK_Return);
  EXPECT_STATE(child, "progress");
  save_screenshot(display, window, "3-chat-progress");
  EXPECT_STATE(child, "proposal");
  save_screenshot(display, window, "4-answer-with-proposal");
  click_where_told(child, display, window, "plan");
  EXPECT_STATE(child, "plan");
  save_screenshot(display, window, "5-plan");
  // The plan changes README.md, the first source file the turn showed the service. The proposal's
  // health round got the service's workflow approval, so the plan is offered, applied and the line
  // is on disk (a refused plan would have written nothing).
  ASSERT_TRUE(child.wait_for_stderr("KOVRA-E2E plan decided", seconds(90))) << child.stderr_text();
  const bool applied = child.stderr_text().find("KOVRA-E2E plan offered") != std::string::npos;
  EXPECT_TRUE(applied) << child.stderr_text();
  if (applied) {
    click_where_told(child, display, window, "apply");
    EXPECT_STATE(child, "applied");
    save_screenshot(display, window, "5-plan-applied");
  }
  click_where_told(child, display, window, "back");
  EXPECT_STATE(child, "plan-closed");
  if (!applied) {
    EXPECT_NE(child.stderr_text().find("KOVRA-E2E plan refused: SERVER_WORKFLOW_REQUIRED"), std::string::npos)
        << child.stderr_text();
  }
  const std::string readme =
      std::string("kv") + kReadme + (applied ? fixture::full_turn_added_line("README.md") + "\n" : "");
  EXPECT_EQ(read_bytes(project.path("README.md")), readme);

  request_close(display, window);
  EXPECT_STATE(child, "exit-question");
  save_screenshot(display, window, "6-exit-question");
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (!status && std::chrono::steady_clock::now() < deadline) {
    press_key(display, window, XK_y);
    status = child.wait_exit(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(status.has_value()) << child.stderr_text();
  EXPECT_EQ(*status, 0) << child.stderr_text();
  XCloseDisplay(display);

  // README.md was replaced once by the save (and once by an applied plan), and nothing else was written.
  EXPECT_EQ(readme_changes.changes(), std::make_pair(applied ? 2 : 1, 0));
  EXPECT_EQ(app_changes.changes(), std::make_pair(0, 0));
  EXPECT_EQ(read_bytes(project.path("README.md")), readme);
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
  // An applied plan re-reads the open README.md.
  EXPECT_EQ(answers("read_project_file"), applied ? 3 : 2) << output;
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
