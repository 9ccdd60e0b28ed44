// A newcomer at the real window, for the end-to-end walks: the program started as a user starts it
// on a virtual screen of a laptop's size, from an empty home and keyring, with a page driver whose
// console lines ("KOVRA-E2E <what>") the test follows in order; the X server's pointer and keyboard
// press where the driver says a control is and type at a person's pace, and the native dialogs (key
// prompt, folder dialog, run questions, exit question) are answered as a person does.
#pragma once
#include <gtest/gtest.h>

// After gtest: X11's macros (None, Bool) would rename what gtest declares.
#include <X11/XKBlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/program_environment.hpp"
#include "tests/shell/child_process.hpp"
#include "tests/shell/virtual_screen.hpp"
#include "tests/shell/x_window.hpp"

namespace kovra::tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kKovraKey = "kovra-demo-key-1";
inline constexpr const char* kProviderKey = "demo-provider-key-1";

// The mapped top-level window whose title is `title`, waited for; None when it did not come.
inline Window wait_for_titled(Display* display, const std::string& title, std::chrono::seconds limit) {
  return wait_for_window(display, title, limit, [] { return true; });
}

inline bool window_mapped(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// How long a person takes from one key to the next.
inline constexpr auto kKeyPace = 50ms;

// Printable ASCII typed on the real keyboard into the window, with Shift where the key needs it, a
// key at a time at a person's pace.
inline void type_ascii(Display* display, Window window, std::string_view text) {
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  for (char c : text) {
    std::this_thread::sleep_for(kKeyPace);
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
inline void press_alt(Display* display, Window window, KeySym symbol) {
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
  const KeyCode code = XKeysymToKeycode(display, symbol);
  XTestFakeKeyEvent(display, alt, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XTestFakeKeyEvent(display, alt, False, CurrentTime);
  XFlush(display);
}

// The titles of the native questions of a run and of a dependency install.
inline constexpr const char* kRunQuestion = "Kovra · ยืนยัน Build/Test/Run";
inline constexpr const char* kInstallQuestion = "Kovra · ยืนยันติดตั้ง dependencies";

// The program started as a user starts it, and the driver's lines followed in order.
class Newcomer {
 public:
  // The program on a screen of a laptop's size.
  static constexpr int kScreenWidth = 1280;
  static constexpr int kScreenHeight = 800;

  // `program` started with the page driver `driver`; `browser`: whether the desktop has a browser to
  // open web pages in.
  Newcomer(const std::string& program, const std::string& driver, const fs::path& home,
           const std::string& origin, bool browser = true)
      : origin_(origin), home_(home), screen_(kScreenWidth, kScreenHeight) {
    fs::create_directories(home);
    if (screen_.display().empty()) return;
    // An empty home: no settings, no keys; the keyring is the test's own, unlocked and empty.
    std::vector<std::string> environment = program_environment(
        home, driver,
        {{"HOME", home.string()},
         {"DISPLAY", screen_.display()},
         {"LANG", "C.UTF-8"},
         {"LC_ALL", std::nullopt},
         {"KOVRA_E2E_BROWSER", browser ? std::nullopt : std::optional<std::string>("unavailable")}});
    child_.emplace(std::vector<std::string>{program}, environment);
  }

  ChildProcess& child() { return *child_; }
  // The program's home, which holds its configuration ("config").
  const fs::path& home() const { return home_; }

  void open_window() {
    ASSERT_FALSE(screen_.display().empty()) << screen_.output();
    ASSERT_TRUE(child_->started());
    display_ = XOpenDisplay(screen_.display().c_str());
    ASSERT_NE(display_, nullptr);
    // The window goes away while the last key may still be on its way to it.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    window_ = wait_for_window(display_, "Kovra Desktop", 90s, [&] { return child_->running(); });
    ASSERT_NE(window_, None) << child_->stderr_text();
    XWindowAttributes attributes;
    ASSERT_NE(XGetWindowAttributes(display_, window_, &attributes), 0);
    EXPECT_LE(attributes.width, kScreenWidth);
    EXPECT_LE(attributes.height, kScreenHeight);
  }

  // The rest of the driver's first line that begins with `prefix` and that the test has not followed
  // yet. Lines are followed in their order for each kind, but a field's "typed" reports may come after
  // the next control was already named.
  std::string next(const std::string& prefix, std::chrono::seconds limit = 300s) {
    if (::testing::Test::HasFailure()) return {};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (std::optional<std::string> line = said(prefix)) return *line;
      if (::testing::Test::HasFailure()) return {};
      if (std::chrono::steady_clock::now() > deadline || !child_->running()) {
        ADD_FAILURE() << "no \"KOVRA-E2E " << prefix << "\"\n" << tail(child_->stderr_text());
        return {};
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // The rest of such a line when the driver has said it by now (it then counts as followed); a
  // problem the driver reported fails the test.
  std::optional<std::string> said(const std::string& prefix) {
    const std::string mark = "KOVRA-E2E " + prefix;
    const std::string output = child_->stderr_text();
    if (const auto problem = output.find("KOVRA-E2E problem"); problem != std::string::npos) {
      ADD_FAILURE() << output.substr(problem, output.find('\n', problem) - problem) << "\n" << tail(output);
      return std::nullopt;
    }
    for (auto at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1)) {
      const auto end = output.find('\n', at);
      if (end == std::string::npos) break;
      if (!followed_.insert(at).second) continue;
      return output.substr(at + mark.size(), end - at - mark.size());
    }
    return std::nullopt;
  }

  void state(const std::string& name) {
    if (!::testing::Test::HasFailure()) next("state " + name);
  }
  void shot(const std::string& state_name, [[maybe_unused]] const std::string& picture) {
    state(state_name);
#ifdef KOVRA_E2E_SCREENSHOTS  // only the end-to-end build names a folder for the pictures
    if (!::testing::Test::HasFailure()) save_screenshot(display_, window_, "newcomer-" + picture);
#endif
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

  // Presses the control the driver names with the real pointer, again where the driver names it anew
  // when the press landed beside it (the page moved it on the way).
  void click(const std::string& name) {
    do {
      if (::testing::Test::HasFailure()) return;
      std::istringstream place(next("click " + name + " "));
      int x = 0, y = 0;
      ASSERT_TRUE(place >> x >> y) << name;
      click_at(display_, window_, x, y);
    } while (next("clicked " + name + " ") == "beside it");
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

  // Chooses a folder in the native folder dialog as the README says: Ctrl+L, its path, Enter.
  void choose_folder(const fs::path& folder) {
    if (::testing::Test::HasFailure()) return;
    const Window dialog = wait_for_titled(display_, "เปิด Project Space", 120s);
    ASSERT_NE(dialog, None) << tail(child_->stderr_text());
    // A person looks at the dialog before typing.
    std::this_thread::sleep_for(1s);
    press_key(display_, dialog, XK_l, /*control=*/true);
    type_ascii(display_, dialog, folder.string());
    std::this_thread::sleep_for(500ms);
    press_key(display_, dialog, XK_Return);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (window_mapped(display_, dialog) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(window_mapped(display_, dialog)) << "the folder dialog stayed open";
  }

  // Answers Yes to the native question of a run (Alt+Y, the Yes button's mnemonic).
  void confirm(const std::string& title = kRunQuestion) {
    if (::testing::Test::HasFailure()) return;
    const Window question = wait_for_titled(display_, title, 120s);
    ASSERT_NE(question, None) << title << "\n" << tail(child_->stderr_text());
    answer_yes(question);
  }

  // Answers Yes to a question already shown, until it has gone.
  void answer_yes(Window question) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (window_mapped(display_, question) && std::chrono::steady_clock::now() < deadline) {
      press_alt(display_, question, XK_y);
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_FALSE(window_mapped(display_, question)) << "the run's question stayed open";
  }

  // Presses a control the driver names and answers Yes to every native question titled one of
  // `titles` that comes up, however many the press leads to, until the driver says how the press
  // went; while it says the desktop refused and asked the user to check again, presses `again` (the
  // control the driver names for that) the same way.
  void press_answering_each(std::string name, const std::string& again,
                            const std::vector<std::string>& titles) {
    for (;;) {
      click(name);
      std::optional<std::string> told;
      const auto deadline = std::chrono::steady_clock::now() + 300s;
      while (!::testing::Test::HasFailure() && !(told = said("pressed " + name + " "))) {
        ASSERT_TRUE(std::chrono::steady_clock::now() < deadline && child_->running())
            << "no \"KOVRA-E2E pressed " << name << "\"\n"
            << tail(child_->stderr_text());
        for (const std::string& title : titles) {
          const Window question = wait_for_titled(display_, title, 1s);
          if (question != None) answer_yes(question);
        }
      }
      if (told != "again") return;
      name = again;
    }
  }

  // Presses a runtime action the driver names, answers its native question with Yes and waits until
  // the driver has seen it through; presses again when the driver says the desktop refused the Run
  // and asked the user to check again.
  void press_confirmed(const std::string& name, const std::string& title = kRunQuestion) {
    for (;;) {
      click(name);
      confirm(title);
      if (next("pressed " + name + " ") != "again") return;
    }
  }

  // Setting as the README says: the origin first (keys belong to it), then the Kovra key in its
  // native prompt, then, when asked for, the provider key in the first provider row.
  void connect(bool with_provider_key, const std::string& picture_prefix) {
    click("menu-setting");
    click("setting");
    type_into("origin-field", origin_, /*replace=*/true);
    shot("setting-open", picture_prefix + "1-setting-origin");
    click("connection-save");
    state("origin-saved");
    click("kovra-key");
    answer_key_prompt(kKovraKey);
    shot("kovra-key-saved", picture_prefix + "2-setting-kovra-key");
    if (with_provider_key) {
      type_into("provider-key", kProviderKey);
      click("provider-save");
      shot("provider-key-saved", picture_prefix + "3-setting-provider-key");
    }
    click("setting-close");
  }

  void open_project(const std::string& kind, const fs::path& folder) {
    click(kind + "-open-project");
    choose_folder(folder);
    state(kind + "-project-open");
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

  // What GTK printed as a critical note or a warning, line by line.
  std::string gtk_complaints() {
    std::istringstream lines(child_->stderr_text());
    std::string found;
    for (std::string line; std::getline(lines, line);)
      if (line.find("Gtk-CRITICAL") != std::string::npos || line.find("Gtk-WARNING") != std::string::npos)
        found += line + "\n";
    return found;
  }

  static std::string tail(const std::string& output) {
    return output.size() > 20000 ? output.substr(output.size() - 20000) : output;
  }

  Display* display() { return display_; }
  Window window() { return window_; }

 private:
  std::string origin_;
  fs::path home_;
  VirtualScreen screen_;
  std::optional<ChildProcess> child_;
  Display* display_ = nullptr;
  Window window_ = None;
  std::set<std::size_t> followed_;  // where the lines already followed begin
};

}  // namespace kovra::tests
