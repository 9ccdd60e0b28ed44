// The real program in a virtual display: its window "Kovra Desktop" appears, the page's first call
// (app_info) is answered, and the window's close button goes through the page and the ordered exit
// to exit code 0, leaving nothing of its web processes' sandboxes in the runtime folder. The same is
// checked of the release program when KOVRA_RELEASE_PROGRAM names it (CI builds it as `make run`
// does), so that a release build that does not start fails CI.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/shell/child_process.hpp"
#include "tests/shell/x_window.hpp"

namespace kovra::tests {
namespace {

void opens_answers_the_first_call_and_closes(const std::string& program) {
  char folder_template[] = "/tmp/kovra-window-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::string home = folder_template;
  // The runtime folder of the program's own, where WebKit's sandbox puts a folder for each web
  // process it starts (".flatpak/webkit-<pid>-<n>"); another program's instance is there already.
  const std::filesystem::path instances = home + "/runtime/.flatpak";
  std::filesystem::create_directories(instances / "app-instance-1");
  std::ofstream(instances / "app-instance-1" / "bwrapinfo.json") << "{\"child-pid\": 2}\n";
  std::filesystem::permissions(home + "/runtime", std::filesystem::perms::owner_all);
  // An argument that names no mode starts the normal mode and is ignored.
  ChildProcess child({program, "--help"}, environment_with({{"G_MESSAGES_DEBUG", "kovra-shell"},
                                                            {"XDG_DATA_HOME", home + "/data"},
                                                            {"XDG_CONFIG_HOME", home + "/config"},
                                                            {"XDG_CACHE_HOME", home + "/cache"},
                                                            {"XDG_RUNTIME_DIR", home + "/runtime"}}));
  ASSERT_TRUE(child.started());
  const auto instance_names = [&instances] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(instances))
      names.insert(entry.path().filename());
    return names;
  };
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // The window goes away while keys are still being sent to it during the exit; Xlib's default
  // handler would end the test program on that BadWindow.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  const Window window =
      wait_for_window(display, "Kovra Desktop", std::chrono::seconds(60), [&] { return child.running(); });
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
  // The page runs in a sandboxed web process, which has its folder while the window is open.
  const std::string own_prefix = "webkit-" + std::to_string(child.pid()) + "-";
  std::size_t own_while_open = 0;
  for (const std::string& name : instance_names()) own_while_open += name.starts_with(own_prefix) ? 1 : 0;
  EXPECT_GT(own_while_open, 0u);

  // Closing is held back for the page, which asks the user first ("ปิด Kovra Desktop ไหม?") and confirms
  // through the ordered exit once the key y answers it; exit code 0 comes only from there. (A page
  // that has not subscribed yet leaves the question to the program's own dialog.) The key is
  // repeated until the process ends, because the question appears only after the close request
  // was taken; a y before that, or a second one while the exit runs, does nothing.
  EXPECT_TRUE(child.running());
  request_close(display, window);
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!status && std::chrono::steady_clock::now() < deadline) {
    press_key(display, exit_question_window(display, window), XK_y);
    status = child.wait_exit(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << child.stderr_text();
  // A normal quit leaves none of the program's sandbox folders; the other program's stays.
  EXPECT_EQ(instance_names(), std::set<std::string>{"app-instance-1"});
  XCloseDisplay(display);
  std::filesystem::remove_all(home);
}

TEST(DesktopWindow, OpensAnswersTheFirstCallAndClosesThroughTheOrderedExit) {
  opens_answers_the_first_call_and_closes(KOVRA_DESKTOP_BIN);
}

TEST(DesktopWindow, ReleaseProgramOpensAnswersAndCloses) {
  const char* program = std::getenv("KOVRA_RELEASE_PROGRAM");
  if (program == nullptr || *program == '\0') GTEST_SKIP() << "KOVRA_RELEASE_PROGRAM is not set";
  ASSERT_TRUE(std::filesystem::is_regular_file(program)) << program;
  opens_answers_the_first_call_and_closes(program);
}

}  // namespace
}  // namespace kovra::tests
