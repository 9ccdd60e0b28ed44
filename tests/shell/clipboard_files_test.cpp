// The clipboard's file list as the paste key reads it, from a real clipboard owner on the tests'
// virtual display: another X client of the test's own that answers every request slowly and notes
// each form it is asked for. An owner that offers no file list is never asked for one, whatever it
// holds; one that offers a list gives its URIs in order.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard/clipboard_files.hpp"

namespace kovra::tests {
namespace {

using namespace std::chrono_literals;

// The owner below talks to the display from a thread of its own while GTK talks from the main thread.
const bool kXlibThreads = XInitThreads() != 0;

// Holds the CLIPBOARD selection from a connection of its own, as another program would: it offers
// the forms `offered` (and "TARGETS", the list of them), waits `delay` before each answer, answers a
// form it offers with `data` and any other with nothing, and notes every form it was asked for.
class SlowClipboardOwner {
 public:
  SlowClipboardOwner(std::vector<std::string> offered, std::string data, std::chrono::milliseconds delay)
      : offered_(std::move(offered)), data_(std::move(data)), delay_(delay) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XSync(display_, False);
    owns_ = XGetSelectionOwner(display_, clipboard_) == window_;
    server_ = std::thread([this] { serve(); });
  }
  ~SlowClipboardOwner() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  bool owns() const { return owns_; }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void serve() {
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
      }
      pollfd connection{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&connection, 1, 20);
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    char* name = XGetAtomName(display_, request.target);
    const std::string target = name != nullptr ? name : "";
    if (name != nullptr) XFree(name);
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(target);
    }
    std::this_thread::sleep_for(delay_);
    const Atom property = request.property != None ? request.property : request.target;
    bool given = true;
    if (request.target == targets_) {
      std::vector<long> atoms{static_cast<long>(targets_)};
      for (const std::string& form : offered_)
        atoms.push_back(static_cast<long>(XInternAtom(display_, form.c_str(), False)));
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    } else if (std::ranges::find(offered_, target) != offered_.end()) {
      XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data_.data()), static_cast<int>(data_.size()));
    } else {
      given = false;
    }
    XEvent notify{};
    notify.xselection.type = SelectionNotify;
    notify.xselection.requestor = request.requestor;
    notify.xselection.selection = request.selection;
    notify.xselection.target = request.target;
    notify.xselection.property = given ? property : None;
    notify.xselection.time = request.time;
    XSendEvent(display_, request.requestor, False, NoEventMask, &notify);
    XFlush(display_);
  }

  std::vector<std::string> offered_;
  std::string data_;
  std::chrono::milliseconds delay_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = None;
  Atom targets_ = None;
  bool owns_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
  std::thread server_;
};

// Runs the main loop until `done` holds or 10 seconds have passed; whether it holds.
template <typename Done>
bool run_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done();
}

TEST(ClipboardFiles, OnlyAnOwnerThatOffersAFileListIsAskedForOne) {
  ASSERT_TRUE(kXlibThreads);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // GTK keeps an owner's forms until it hears that the owner changed; each case waits for that.
  int owner_changes = 0;
  g_signal_connect_swapped(clipboard, "owner-change", G_CALLBACK(+[](int* count) { ++*count; }),
                           &owner_changes);
  const bool notified = gdk_display_supports_selection_notification(gdk_display_get_default()) != FALSE;
  // GTK's wish to hear of owner changes reaches the display before the first owner takes the clipboard.
  gdk_display_sync(gdk_display_get_default());

  const std::string text(64 * 1024, 'x');
  const struct {
    const char* name;
    std::vector<std::string> offered;
    std::string data;
    std::vector<std::string> uris;
  } cases[] = {
      {"text only", {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}, text, {}},
      {"an image only", {"image/png"}, std::string("\x89PNG\r\n\x1a\n", 8), {}},
      {"a file list beside its names as text",
       {"text/uri-list", "UTF8_STRING"},
       "file:///home/u/notes.txt\r\nfile:///home/u/a%20b.py\r\n",
       {"file:///home/u/notes.txt", "file:///home/u/a%20b.py"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int changes_before = owner_changes;
    SlowClipboardOwner owner(c.offered, c.data, 200ms);
    ASSERT_TRUE(owner.owns());
    if (notified) {
      ASSERT_TRUE(run_until([&] { return owner_changes > changes_before; }));
    }

    std::optional<std::vector<std::string>> uris;
    platform::clipboard::request_file_uris(
        clipboard, [&uris](std::vector<std::string> list) { uris = std::move(list); });
    ASSERT_TRUE(run_until([&] { return uris.has_value(); }));
    EXPECT_EQ(*uris, c.uris);
    const std::vector<std::string> asked = owner.asked();
    const bool offers_files = std::ranges::find(c.offered, "text/uri-list") != c.offered.end();
    EXPECT_EQ(std::ranges::count(asked, "text/uri-list"), offers_files ? 1 : 0)
        << testing::PrintToString(asked);
  }
}

// With nothing on the clipboard (the owners above are gone) the answer is an empty list.
TEST(ClipboardFiles, AClipboardNobodyOwnsHoldsNoFiles) {
  ASSERT_TRUE(kXlibThreads);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  std::optional<std::vector<std::string>> uris;
  platform::clipboard::request_file_uris(clipboard,
                                         [&uris](std::vector<std::string> list) { uris = std::move(list); });
  ASSERT_TRUE(run_until([&] { return uris.has_value(); }));
  EXPECT_TRUE(uris->empty());
}

}  // namespace
}  // namespace kovra::tests
