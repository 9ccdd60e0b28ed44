// A newcomer's whole path through the real window, exactly as the README tells it, against the
// fixture service's full-turn scenario: from an empty home and an unlocked keyring, open Tools →
// Setting, type the origin, save the Kovra key in its native prompt and a provider key in its row,
// choose a model, open a project through the folder dialog, send a message, read the streamed answer,
// open the plan and its diff and Apply the change to a file under src/, then Build, Test and Run from
// the runtime panel (each confirmed in the native question), Stop the long Run, break the program in
// the editor so that a Run fails, confirm the model of the fix-error repair, Apply the repair and let
// the panel run again, and close the window during that Run through the exit question. The other
// test walks Build, Test and Run of a Node, a Rust and a static HTML project.
//
// The test writes no setting and stores no key: everything goes through the page's own controls
// (pressed with the real pointer where the page's driver says they are) and the native dialogs
// (typed on the real keyboard). The driver only watches the page. Screenshots of each state are kept
// under the build folder.
#include <X11/XKBlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/files/testdata/temp_project.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/program_environment.hpp"
#include "tests/fixture_service/full_turn.hpp"
#include "tests/fixture_service/sample_projects.hpp"
#include "tests/shell/child_process.hpp"
#include "tests/shell/x_window.hpp"

namespace kovra::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKovraKey = "kovra-demo-key-1";
constexpr const char* kProviderKey = "demo-provider-key-1";

// The title of a top-level window as UTF-8 (_NET_WM_NAME, which GTK sets for every title).
std::string utf8_title(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* value = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after,
                         &value) == Success &&
      value != nullptr) {
    title.assign(reinterpret_cast<char*>(value), count);
  }
  if (value != nullptr) XFree(value);
  return title.empty() ? window_name(display, window) : title;
}

// The mapped top-level window whose title is `title`, waited for; None when it did not come.
Window wait_for_titled(Display* display, const std::string& title, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = None;
    if (XQueryTree(display, root, &root, &parent, &children, &count) != 0) {
      for (unsigned int i = 0; i < count && found == None; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
            attributes.map_state == IsViewable && utf8_title(display, children[i]) == title) {
          found = children[i];
        }
      }
      if (children != nullptr) XFree(children);
    }
    if (found != None) return found;
    std::this_thread::sleep_for(100ms);
  }
  return None;
}

bool window_mapped(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// Printable ASCII typed on the real keyboard into the window, with Shift where the key needs it.
void type_ascii(Display* display, Window window, std::string_view text) {
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  for (char c : text) {
    const KeySym symbol = static_cast<KeySym>(static_cast<unsigned char>(c));
    const KeyCode code = XKeysymToKeycode(display, symbol);
    if (code == 0) continue;
    const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != symbol;
    if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XFlush(display);
  }
}

// A key with Alt held down (a mnemonic of a native dialog's button).
void press_alt(Display* display, Window window, KeySym symbol) {
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
  const KeyCode code = XKeysymToKeycode(display, symbol);
  XTestFakeKeyEvent(display, alt, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XTestFakeKeyEvent(display, alt, False, CurrentTime);
  XFlush(display);
}

// The program started as a user starts it, and the driver's lines followed in order.
class Newcomer {
 public:
  Newcomer(const fs::path& home, const std::string& origin) : origin_(origin) {
    fs::create_directories(home);
    // An empty home: no settings, no keys; the keyring is the test's own, unlocked and empty.
    child_.emplace(
        std::vector<std::string>{KOVRA_E2E_PROGRAM},
        program_environment(home, KOVRA_E2E_NEWCOMER_DRIVER,
                            {{"HOME", home.string()}, {"LANG", "C.UTF-8"}, {"LC_ALL", std::nullopt}}));
  }

  ChildProcess& child() { return *child_; }

  void open_window() {
    ASSERT_TRUE(child_->started());
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // The window goes away while the last key may still be on its way to it.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    window_ = wait_for_window(display_, "Kovra Desktop", 90s, [&] { return child_->running(); });
    ASSERT_NE(window_, None) << child_->stderr_text();
  }

  // The rest of the driver's first line that begins with `prefix` and that the test has not followed
  // yet. Lines are followed in their order for each kind, but a field's "typed" reports may come after
  // the next control was already named.
  std::string next(const std::string& prefix, std::chrono::seconds limit = 300s) {
    if (::testing::Test::HasFailure()) return {};
    const std::string mark = "KOVRA-E2E " + prefix;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string output = child_->stderr_text();
      if (const auto problem = output.find("KOVRA-E2E problem"); problem != std::string::npos) {
        ADD_FAILURE() << output.substr(problem, output.find('\n', problem) - problem) << "\n" << tail(output);
        return {};
      }
      for (auto at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1)) {
        const auto end = output.find('\n', at);
        if (end == std::string::npos) break;
        if (!followed_.insert(at).second) continue;
        return output.substr(at + mark.size(), end - at - mark.size());
      }
      if (std::chrono::steady_clock::now() > deadline || !child_->running()) {
        ADD_FAILURE() << "no \"" << mark << "\"\n" << tail(output);
        return {};
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  void state(const std::string& name) {
    if (!::testing::Test::HasFailure()) next("state " + name);
  }
  void shot(const std::string& state_name, const std::string& picture) {
    state(state_name);
    if (!::testing::Test::HasFailure()) save_screenshot(display_, window_, "newcomer-" + picture);
  }

  // Presses a drop-down list the driver names and, once its list of choices is open (the window
  // draws it inside itself and says so on its debug output), goes to its first entry (Home: the
  // pointer's place does not count), moves `downs` entries down and takes that one with Enter.
  void choose_in_list(const std::string& name, int downs) {
    if (::testing::Test::HasFailure()) return;
    const auto lists_shown = [&] {
      const std::string text = child_->stderr_text();
      std::size_t count = 0;
      for (std::size_t at = text.find("option list at "); at != std::string::npos;
           at = text.find("option list at ", at + 1))
        ++count;
      return count;
    };
    const std::size_t before = lists_shown();
    click(name);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    bool open = false;
    while (!open && std::chrono::steady_clock::now() < deadline) {
      open = lists_shown() > before;
      if (!open) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(open) << "the list of " << name << " did not open";
    key(XK_Home);
    for (int i = 0; i < downs; ++i) key(XK_Down);
    key(XK_Return);
  }

  // Presses the control the driver names with the real pointer.
  void click(const std::string& name) {
    if (::testing::Test::HasFailure()) return;
    std::istringstream place(next("click " + name + " "));
    int x = 0, y = 0;
    ASSERT_TRUE(place >> x >> y) << name;
    int root_x = 0, root_y = 0;
    Window under = None;
    XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), x, y, &root_x, &root_y, &under);
    XTestFakeMotionEvent(display_, -1, root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }

  void type(std::string_view text) { type_ascii(display_, window_, text); }
  // Presses a text field the driver names, types once the field has the keyboard, and waits until
  // the page holds every typed character (`replace`: the field's text is selected and replaced).
  void type_into(const std::string& name, std::string_view text, bool replace = false) {
    click(name);
    state(name + "-focused");
    if (::testing::Test::HasFailure()) return;
    if (replace) key(XK_a, /*control=*/true);
    type(text);
    while (!::testing::Test::HasFailure() && next("typed " + name + " ") != std::to_string(text.size())) {
    }
  }
  void key(KeySym symbol, bool control = false) { press_key(display_, window_, symbol, control); }

  // Types into the native key prompt and saves it with Enter.
  void answer_key_prompt(std::string_view key_text) {
    if (::testing::Test::HasFailure()) return;
    const Window prompt = wait_for_titled(display_, "Kovra Desktop · ตั้ง API key", 120s);
    ASSERT_NE(prompt, None) << tail(child_->stderr_text());
    type_ascii(display_, prompt, key_text);
    press_key(display_, prompt, XK_Return);
  }

  // Chooses a folder in the native folder dialog by typing its path (Ctrl+L, the path, Enter).
  void choose_folder(const fs::path& folder) {
    if (::testing::Test::HasFailure()) return;
    const Window dialog = wait_for_titled(display_, "เปิด Project Space", 120s);
    ASSERT_NE(dialog, None) << tail(child_->stderr_text());
    press_key(display_, dialog, XK_l, /*control=*/true);
    type_ascii(display_, dialog, folder.string());
    // Enter chooses the typed folder; when the location completed it with a "/" (it does so once it
    // has read the parent folder, which may come before or after the last typed key), the first
    // Enter enters the folder and the next one chooses it. The wait before another Enter is long, so
    // that a dialog slow to close under load does not pass a second Enter on to the window.
    for (int presses = 0; presses < 3 && window_mapped(display_, dialog); ++presses) {
      press_key(display_, dialog, XK_Return);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (window_mapped(display_, dialog) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(window_mapped(display_, dialog)) << "the folder dialog stayed open";
  }

  // Answers Yes to the native question of a run (Alt+Y, the Yes button's mnemonic).
  void confirm(const std::string& title = "Kovra · ยืนยัน Build/Test/Run") {
    if (::testing::Test::HasFailure()) return;
    const Window question = wait_for_titled(display_, title, 120s);
    ASSERT_NE(question, None) << title << "\n" << tail(child_->stderr_text());
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (window_mapped(display_, question) && std::chrono::steady_clock::now() < deadline) {
      press_alt(display_, question, XK_y);
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_FALSE(window_mapped(display_, question)) << "the run's question stayed open";
  }

  // Presses a runtime action the driver names, answers its native question with Yes and waits until
  // the driver has seen it through; presses again when the driver says the desktop refused the Run
  // and asked the user to check again.
  void press_confirmed(const std::string& name, const std::string& title = "Kovra · ยืนยัน Build/Test/Run") {
    for (;;) {
      click(name);
      confirm(title);
      if (next("pressed " + name + " ") != "again") return;
    }
  }

  // Setting as the README says: the origin first (keys belong to it), then the Kovra key in its
  // native prompt, then, when asked for, the provider key in the first provider row.
  void connect(bool with_provider_key) {
    click("menu-setting");
    click("setting");
    type_into("origin-field", origin_, /*replace=*/true);
    shot("setting-open", "1-setting-origin");
    click("connection-save");
    state("origin-saved");
    click("kovra-key");
    answer_key_prompt(kKovraKey);
    shot("kovra-key-saved", "2-setting-kovra-key");
    if (with_provider_key) {
      type_into("provider-key", kProviderKey);
      click("provider-save");
      shot("provider-key-saved", "3-setting-provider-key");
    }
    click("setting-close");
  }

  void open_project(const fs::path& folder) {
    click("open-project");
    choose_folder(folder);
    state("project-open");
  }

  // The Terminal / Output panel, opened from the Tools menu when the page does not show it yet.
  void open_panel() {
    if (next("panel ") == "closed") {
      click("menu-terminal");
      click("terminal");
    }
  }

  // Closes the window and answers the exit question; the program's exit status.
  std::optional<int> close_and_exit(const std::string& picture) {
    request_close(display_, window_);
    shot("exit-question", picture);
    std::optional<int> status = press_yes_until_exit(display_, window_, *child_);
    XCloseDisplay(display_);
    display_ = nullptr;
    return status;
  }

  static std::string tail(const std::string& output) {
    return output.size() > 20000 ? output.substr(output.size() - 20000) : output;
  }

  Display* display() { return display_; }
  Window window() { return window_; }

 private:
  std::string origin_;
  std::optional<ChildProcess> child_;
  Display* display_ = nullptr;
  Window window_ = None;
  std::set<std::size_t> followed_;  // where the lines already followed begin
};

void write_project(const runtime::testing::TempProject& project, const fixture::SampleFiles& files) {
  for (const auto& [path, text] : files) project.write(path, text);
}

// The page's lines after the state `state`: the panel's last report before it.
std::string output_shown_before(const std::string& output, const std::string& state) {
  const auto at = output.find("KOVRA-E2E state " + state);
  const std::string mark = "KOVRA-E2E shown ";
  const auto from = output.rfind(mark, at);
  if (at == std::string::npos || from == std::string::npos) return {};
  return output.substr(from, output.find('\n', from) - from);
}

TEST(NewcomerPath, APythonProjectFromSettingToARepairedRunAndTheExitQuestion) {
  runtime::testing::TempProject project;
  write_project(project, fixture::sample_python_project());
  fixture::FixtureService service;
  fixture::serve_full_turn(service);
  ASSERT_TRUE(service.start().has_value());

  Newcomer user(project.outside() / "home", service.origin());
  ASSERT_NO_FATAL_FAILURE(user.open_window());
  user.shot("empty", "0-empty");
  press_key(user.display(), user.window(), XK_F9);

  user.connect(/*with_provider_key=*/true);
  // The model: the list opens with a press, the arrow keys move to the model and Enter takes it.
  // The driver counts its entry from the top.
  std::istringstream steps(user.next("model-steps "));
  int downs = 0;
  ASSERT_TRUE(steps >> downs);
  user.choose_in_list("model-list", downs);
  user.shot("model-chosen", "4-model-chosen");

  user.open_project(project.root());
  save_screenshot(user.display(), user.window(), "newcomer-5-project-open");
  user.click("chat-tab");
  user.type_into("composer", "add a line to src/app.py");
  user.key(XK_Return);
  user.shot("sent", "6-chat-sent");
  user.click("plan");
  user.shot("plan-diff", "7-plan-diff");
  user.click("plan-apply");
  user.shot("applied", "8-plan-applied");
  EXPECT_EQ(project.read("src/app.py"),
            std::string(fixture::kSamplePythonApp) + fixture::full_turn_added_line("src/app.py") + "\n");
  user.click("plan-back");

  // Build, Test and Run, each confirmed in the native question; the long Run is stopped.
  user.open_panel();
  user.shot("panel-ready", "9-panel-ready");
  user.press_confirmed("build");
  user.shot("built", "10-built");
  user.press_confirmed("test");
  user.shot("tested", "11-tested");
  user.press_confirmed("run");
  user.shot("running", "12-running");
  user.click("stop");
  user.shot("stopped", "13-stopped");
  const std::string output = user.child().stderr_text();
  EXPECT_NE(output_shown_before(output, "tested").find("Ran 1 test"), std::string::npos)
      << output_shown_before(output, "tested");
  EXPECT_NE(output_shown_before(output, "running").find("hello Kovra"), std::string::npos)
      << output_shown_before(output, "running");
  EXPECT_NE(output_shown_before(output, "stopped").find("tick"), std::string::npos)
      << output_shown_before(output, "stopped");

  // The user breaks the program: a name that does not exist, typed at the start of src/app.py.
  user.click("app-file");
  user.click("editor");
  user.state("editor-focused");
  user.key(XK_Home, /*control=*/true);
  user.type("oops");
  user.key(XK_s, /*control=*/true);
  user.shot("broken", "14-broken-saved");
  user.open_panel();
  user.press_confirmed("run-broken");
  user.shot("fix-error", "15-run-failed-fix-error");
  EXPECT_NE(output_shown_before(user.child().stderr_text(), "fix-error").find("NameError"), std::string::npos)
      << output_shown_before(user.child().stderr_text(), "fix-error");
  user.click("fix-error-ok");
  // The repair applied and its check passed: the panel runs Build → Test → Run again by itself, or,
  // when the desktop refused that sequence, once the user presses Auto Build/Test/Run.
  user.click("repair-apply");
  for (std::string name = "repair-apply"; user.next("pressed " + name + " ") == "again"; name = "rerun")
    user.click("rerun");
  user.shot("repaired-running", "16-repaired-running");
  EXPECT_EQ(project.read("src/app.py").rfind("# oops", 0), 0u) << project.read("src/app.py");
  EXPECT_NE(output_shown_before(user.child().stderr_text(), "repaired-running").find("hello Kovra"),
            std::string::npos)
      << output_shown_before(user.child().stderr_text(), "repaired-running");

  // The window closes during that Run: the exit question, then the program ends cleanly.
  const std::optional<int> status = user.close_and_exit("17-exit-question");
  ASSERT_TRUE(status.has_value()) << Newcomer::tail(user.child().stderr_text());
  EXPECT_EQ(*status, 0) << Newcomer::tail(user.child().stderr_text());
  EXPECT_EQ(user.child().stderr_text().find("KOVRA-E2E problem"), std::string::npos)
      << Newcomer::tail(user.child().stderr_text());
}

TEST(NewcomerPath, NodeRustAndStaticProjectsBuildTestAndRun) {
  runtime::testing::TempProject node, rust, site;
  write_project(node, fixture::sample_node_project());
  write_project(rust, fixture::sample_rust_project());
  write_project(site, fixture::sample_static_site());
  fixture::FixtureService service;
  fixture::serve_full_turn(service);
  ASSERT_TRUE(service.start().has_value());

  Newcomer user(node.outside() / "home", service.origin());
  ASSERT_NO_FATAL_FAILURE(user.open_window());
  user.state("empty");
  press_key(user.display(), user.window(), XK_F8);
  user.connect(/*with_provider_key=*/false);

  const auto build_test_run = [&user](const std::string& kind) {
    user.open_panel();
    user.shot(kind + "-ready", "kinds-" + kind + "-1-ready");
    user.press_confirmed(kind + "-build");
    user.press_confirmed(kind + "-test");
    user.press_confirmed(kind + "-run");
    user.shot(kind + "-ran", "kinds-" + kind + "-2-ran");
  };
  user.open_project(node.root());
  build_test_run("node");
  EXPECT_TRUE(fs::exists(node.path("dist/greeting.js")));

  user.open_project(rust.root());
  user.open_panel();
  user.click("check-tools");
  user.shot("rust-tools", "kinds-rust-0-tools");
  user.click("tools-close");
  build_test_run("rust");
  EXPECT_TRUE(fs::exists(rust.path("Cargo.lock")));

  user.open_project(site.root());
  user.open_panel();
  user.press_confirmed("open-web", "Kovra · ยืนยันเปิดเว็บ");
  user.shot("site-open", "kinds-site-open");
  const std::string url = user.next("preview-url ");
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  const std::optional<int> status = user.close_and_exit("kinds-exit-question");
  ASSERT_TRUE(status.has_value()) << Newcomer::tail(user.child().stderr_text());
  EXPECT_EQ(*status, 0) << Newcomer::tail(user.child().stderr_text());
}

}  // namespace
}  // namespace kovra::tests
