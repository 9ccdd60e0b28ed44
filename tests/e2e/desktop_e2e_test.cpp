// The real program in a virtual display, driven as a user drives it: type an origin the Setting
// dialog refuses and see its error without scrolling, open a project through the folder dialog,
// open two files in tabs, type into one (a name and Enter while the editor suggests a longer word:
// the line breaks), save it with Ctrl+S, check the file on disk, then hold a
// chat turn against the fixture service's full-turn scenario (type a message, watch the progress
// and the streamed answer, open the proposal's plan), close the window and confirm the exit
// question. Screenshots of the main states are kept under the build folder for review; any script
// error, console error or policy report fails.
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
#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/program_environment.hpp"
#include "tests/fixture_service/full_turn.hpp"
#include "tests/shell/child_process.hpp"
#include "tests/shell/x_window.hpp"

namespace kovra::tests {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kReadme = "# Fixture\n\nA project for the end-to-end test, with an oopsie counter.\n";
constexpr const char* kApp = "print(\"hello\")\n";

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

TEST(DesktopEndToEnd, OpensEditsSavesChatsAndExitsThroughTheRealPage) {
  runtime::testing::TempProject project;
  project.write("README.md", kReadme);
  project.write("src/app.py", kApp);
  const fs::path home = project.outside() / "home";
  // The service is the loopback fixture playing a whole chat turn: nothing leaves this machine.
  fixture::FixtureService service;
  fixture::serve_full_turn(service);
  ASSERT_TRUE(service.start().has_value());
  ASSERT_NO_FATAL_FAILURE(connect_to(home, service.origin()));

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

  // Setting: an origin the native side refuses, typed on the real keyboard, shows its error beside
  // the field, in view without scrolling the dialog.
  EXPECT_STATE(child, "origin-field");
  type_text(display, window, "not an origin");
  press_key(display, window, XK_F9);
  EXPECT_STATE(child, "origin-error");
  save_screenshot(display, window, "1-setting-origin-error");
  EXPECT_NE(child.stderr_text().find("KOVRA-E2E origin error visible"), std::string::npos)
      << child.stderr_text();
  press_key(display, window, XK_F9);

  // The driver opened the project (the dialog answered with the fixture folder), opened app.py and
  // then README.md, and put the caret at the start of README.md.
  // A name on a new first line, typed as the README tells a user to break a program: the name, then
  // Enter. The editor suggests a word of the file that begins with it; Enter still breaks the line.
  EXPECT_STATE(child, "editing");
  type_text(display, window, "oops");
  EXPECT_STATE(child, "suggesting");
  press_key(display, window, XK_Return);
  EXPECT_STATE(child, "unsaved");
  save_screenshot(display, window, "2-project-with-tab");
  EXPECT_EQ(read_bytes(project.path("README.md")), kReadme) << "typing alone must not write";
  press_key(display, window, XK_s, /*control=*/true);
  EXPECT_STATE(child, "saved");
  EXPECT_EQ(read_bytes(project.path("README.md")), std::string("oops\n") + kReadme);
  EXPECT_EQ(read_bytes(project.path("src/app.py")), kApp);

  // The chat, right after the save: a message typed on the real keyboard and sent with Enter.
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
  // The plan changes src/app.py, the source under src/ the turn showed the service. The proposal's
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
  const std::string readme = std::string("oops\n") + kReadme;
  const std::string app =
      std::string(kApp) + (applied ? fixture::full_turn_added_line("src/app.py") + "\n" : "");
  EXPECT_EQ(read_bytes(project.path("README.md")), readme);
  EXPECT_EQ(read_bytes(project.path("src/app.py")), app);

  request_close(display, window);
  EXPECT_STATE(child, "exit-question");
  save_screenshot(display, window, "6-exit-question");
  const std::optional<int> status = press_yes_until_exit(display, window, child);
  ASSERT_TRUE(status.has_value()) << child.stderr_text();
  EXPECT_EQ(*status, 0) << child.stderr_text();
  XCloseDisplay(display);

  // README.md was replaced once by the save, src/app.py once by an applied plan, and nothing else was
  // written.
  EXPECT_EQ(readme_changes.changes(), std::make_pair(1, 0));
  EXPECT_EQ(app_changes.changes(), std::make_pair(applied ? 1 : 0, 0));
  EXPECT_EQ(read_bytes(project.path("README.md")), readme);
  EXPECT_EQ(read_bytes(project.path("src/app.py")), app);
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
  // An applied plan re-reads the open src/app.py.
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
