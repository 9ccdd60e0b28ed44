// The shell's folder dialog on a real display, driven from another thread with the real keyboard
// as a user types into it, at a person's pace: a typed name that names no folder is not created, and
// neither it nor a file's name is answered (the dialog says so and stays until the user cancels it);
// a folder's name is, and it is that folder, even when the folder holds a single sub-folder that the
// location field could complete the name with. Nothing opens over the dialog while the path is
// typed, so no key of it goes astray, also on a busy machine.
#include "platform/shell/folder_dialog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell/x_window.hpp"

namespace kovra::tests {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kTitle = "เปิด Project Space";

KeySym key_of(char c) {
  switch (c) {
    case '.':
      return XK_period;
    case '/':
      return XK_slash;
    case '-':
      return XK_minus;
    default:
      return static_cast<KeySym>(c);
  }
}

// Waits until a shown window has this title (or, with `gone`, until none has); the window or None.
Window wait_for_title(Display* display, const std::string& title, bool gone = false) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  for (;;) {
    const Window found = find_window(display, title);
    if ((found != None) != gone || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Waits until the window has looked the same for a second: the chooser reads its folder and sets
// up its fields after it is shown, and keys typed before that may go nowhere.
void wait_until_settled(Display* display, Window window) {
  const auto pixels = [&] {
    std::string bytes;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0) return bytes;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return bytes;
    bytes.assign(image->data,
                 static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height));
    XDestroyImage(image);
    return bytes;
  };
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  std::string shown = pixels();
  for (int unchanged = 0; unchanged < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string now = pixels();
    unchanged = now == shown ? unchanged + 1 : 0;
    shown = std::move(now);
  }
}

// Types a location into the dialog as a user does: Ctrl+L opens the chooser's location field (or
// selects what it holds when it is open already), then the path, one key every 60 ms, so the field
// reads each folder of the path while the user is still typing, then Return. Answers how many
// windows opened over the dialog while the path was typed: a list of matches that opens takes the
// keyboard, and a key typed while it comes and goes is lost.
int type_location(Display* display, Window dialog, const std::string& path) {
  // Every window mapped on the display is reported, however briefly it stays.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, True);
  press_key(display, dialog, XK_l, /*control=*/true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  press_key(display, dialog, XK_a, /*control=*/true);
  for (char c : path) {
    press_key(display, dialog, key_of(c));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int opened = 0;
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify && event.xmap.override_redirect != False) ++opened;
  }
  XSelectInput(display, DefaultRootWindow(display), NoEventMask);
  press_key(display, dialog, XK_Return);
  return opened;
}

// Only a guard against a hang: should the typing go astray, every dialog still shown is answered
// as if its window were closed, every 90 seconds, so the dialog returns and the test fails.
class Watchdog {
 public:
  Watchdog() : source_(g_timeout_add_seconds(90, &close_dialogs, nullptr)) {}
  ~Watchdog() { g_source_remove(source_); }

 private:
  static gboolean close_dialogs(gpointer) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_DELETE_EVENT);
      }
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }
  guint source_;
};

// GTK's critical notes and warnings while the dialog runs, counted (and still printed).
int gtk_complaints = 0;
void count_complaint(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  ++gtk_complaints;
  g_log_default_handler(domain, level, message, data);
}

class FolderDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    g_log_set_handler("Gtk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                      &count_complaint, nullptr);
    // A blinking caret would keep the window from ever looking settled (wait_until_settled).
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
  }

  void SetUp() override {
    // Typed on the keyboard below: lower-case letters, digits and "-" only.
    base_ = fs::path("/tmp") / ("kovra-folder-dialog-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "existing");
    // A fresh package: its one folder is where its sources go.
    fs::create_directories(base_ / "package" / "src");
    std::ofstream(base_ / "notes.txt") << "x";
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
};

TEST_F(FolderDialog, AnswersOnlyWithAFolderThatExistsAndCreatesNone) {
  struct Case {
    std::string typed;
    std::string answered;  // empty: the note shows, the dialog stays, and the user cancels it
  };
  const std::vector<Case> cases{
      {(base_ / "newproject").string(), ""},       // no such folder: not made, not answered
      {(base_ / "notes.txt").string(), ""},        // a file
      {(base_ / "gone" / "deeper").string(), ""},  // a path whose parent is missing too
      {(base_ / "existing").string(), (base_ / "existing").string()},
      // A folder whose only entry is a folder: the typed folder, not its lone child.
      {(base_ / "package").string(), (base_ / "package").string()},
      {(base_ / "package").string() + "/", (base_ / "package").string()},
  };
  for (const Case& c : cases) {
    bool noted = false;
    bool stayed = false;
    int popups = 0;
    std::thread user([&] {
      Display* display = XOpenDisplay(nullptr);
      if (display == nullptr) return;
      XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
      const Window dialog = wait_for_title(display, kTitle);
      Window note = None;
      if (dialog != None) {
        wait_until_settled(display, dialog);
        popups = type_location(display, dialog, c.typed);
        note = !c.answered.empty() ? None : wait_for_title(display, platform::shell::kNoSuchFolderTitle);
      }
      if (note != None) {
        // The note over the dialog says the name is no folder; Escape takes it away, and the
        // dialog is still there for another choice, which the user cancels with Escape.
        noted = true;
        press_key(display, note, XK_Escape);
        wait_for_title(display, platform::shell::kNoSuchFolderTitle, /*gone=*/true);
        stayed = wait_for_title(display, kTitle) != None;
        // The first Escape may only close the location field the typing opened; the user presses
        // it until the dialog goes.
        for (int presses = 0; presses < 5 && find_window(display, kTitle) != None; ++presses) {
          wait_until_settled(display, dialog);
          press_key(display, dialog, XK_Escape);
        }
      }
      XCloseDisplay(display);
    });
    Watchdog watchdog;
    const auto folder = platform::shell::run_folder_dialog(nullptr, kTitle, base_.string());
    user.join();

    EXPECT_EQ(popups, 0) << c.typed << ": windows opened over the dialog while it was typed";
    if (!c.answered.empty()) {
      EXPECT_EQ(folder.value_or("(none)"), c.answered) << c.typed;
    } else {
      EXPECT_FALSE(folder.has_value()) << c.typed << ": " << *folder;
      EXPECT_TRUE(noted) << c.typed;
      EXPECT_TRUE(stayed) << c.typed;
    }
  }
  // Typing at a person's pace, while the location field reads folder after folder, draws no
  // complaint from GTK.
  EXPECT_EQ(gtk_complaints, 0);
  EXPECT_FALSE(fs::exists(base_ / "newproject"));
  EXPECT_FALSE(fs::exists(base_ / "gone"));
  EXPECT_TRUE(fs::is_regular_file(base_ / "notes.txt"));
}

}  // namespace
}  // namespace kovra::tests
