// The window's close button always ends the real program in order (exit code 0): after its web
// process was killed four times in a row, and when the close comes before the page listens. Where
// the page cannot take the close, the program asks its own exit question ("ปิด Kovra Desktop ไหม?"), which
// the key y answers as the page's question does.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/program_environment.hpp"
#include "tests/shell/child_process.hpp"
#include "tests/shell/x_window.hpp"

namespace kovra::tests {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The web processes that the program started, found through the parent links in /proc (the
// sandbox puts launcher processes between them).
std::vector<pid_t> web_processes_of(pid_t program) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const pid_t pid = std::stoi(id);
    name[pid] = line.substr(open + 1, close - open - 1);
    parent[pid] = std::stoi(line.substr(close + 4));  // ") S <ppid>"
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name) {
    if (comm != "WebKitWebProces") continue;
    for (pid_t up = parent[pid]; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == program) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// Waits until the program's output holds text `count` times.
bool wait_for_count(ChildProcess& child, const std::string& text, int count, seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && child.running()) {
    const std::string output = child.stderr_text();
    int seen = 0;
    for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++seen;
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Answers whichever exit question is up (the program's own dialog, else the page's in the main
// window) with y until the program ends; its exit status.
std::optional<int> answer_yes_until_exit(Display* display, Window window, ChildProcess& child) {
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + seconds(90);
  while (!status && std::chrono::steady_clock::now() < deadline) {
    press_key(display, exit_question_window(display, window), XK_y);
    status = child.wait_exit(std::chrono::milliseconds(500));
  }
  return status;
}

struct Program {
  fs::path home;
  std::unique_ptr<ChildProcess> child;
  Display* display = nullptr;
  Window window = None;

  Program() {
    char folder_template[] = "/tmp/kovra-close-test-XXXXXX";
    home = mkdtemp(folder_template);
    child = std::make_unique<ChildProcess>(std::vector<std::string>{KOVRA_E2E_PROGRAM},
                                           program_environment(home, KOVRA_E2E_CLOSE_DRIVER));
    display = XOpenDisplay(nullptr);
    // The window goes away while keys may still be on their way to it.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (display != nullptr && child->started()) {
      window = wait_for_window(display, "Kovra Desktop", seconds(60), [&] { return child->running(); });
    }
  }
  ~Program() {
    if (display != nullptr) XCloseDisplay(display);
    child.reset();
    fs::remove_all(home);
  }
};

TEST(DesktopClose, ClosesInOrderAfterTheWebProcessDiedFourTimes) {
  Program program;
  ChildProcess& child = *program.child;
  ASSERT_NE(program.window, None) << child.stderr_text();
  ASSERT_TRUE(wait_for_count(child, "KOVRA-E2E state loaded", 1, seconds(90))) << child.stderr_text();
  for (int kill_number = 1; kill_number <= 4; ++kill_number) {
    SCOPED_TRACE(kill_number);
    const auto web = web_processes_of(child.pid());
    ASSERT_FALSE(web.empty()) << child.stderr_text();
    for (pid_t pid : web) ::kill(pid, SIGKILL);
    // The first three come back at once; the fourth inside the same minute waits for the budget.
    if (kill_number < 4) {
      ASSERT_TRUE(wait_for_count(child, "KOVRA-E2E state loaded", kill_number + 1, seconds(90)))
          << child.stderr_text();
    }
  }
  // A reloaded page still finds what the crashed one kept in its session storage.
  EXPECT_NE(child.stderr_text().find("KOVRA-E2E state loaded session-kept"), std::string::npos);
  // Within the minute the page is not back yet and the program asks itself; on a machine slow
  // enough to pass the minute, the page is back and asks.
  request_close(program.display, program.window);
  auto status = answer_yes_until_exit(program.display, program.window, child);
  ASSERT_TRUE(status.has_value()) << child.stderr_text();
  EXPECT_EQ(*status, 0) << child.stderr_text();
}

TEST(DesktopClose, ACloseBeforeThePageListensStillAsksTheExitQuestion) {
  Program program;
  ChildProcess& child = *program.child;
  ASSERT_NE(program.window, None) << child.stderr_text();
  // The window shows before the page is loaded: this close comes before the page has subscribed.
  request_close(program.display, program.window);
  auto status = answer_yes_until_exit(program.display, program.window, child);
  ASSERT_TRUE(status.has_value()) << child.stderr_text();
  EXPECT_EQ(*status, 0) << child.stderr_text();
}

}  // namespace
}  // namespace kovra::tests
