// Finding the program's window on the virtual display and acting on it as a user would: the close
// button and keys typed on the real keyboard.
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kovra::tests {

// The window's title as UTF-8: the EWMH name GTK sets, else the old WM_NAME (which GTK writes in
// compound text when the title has letters outside Latin-1, Thai among them).
inline std::string window_name(Display* display, Window window) {
  std::string name;
  XTextProperty property;
  const Atom utf8_name = XInternAtom(display, "_NET_WM_NAME", False);
  if ((XGetTextProperty(display, window, &property, utf8_name) != 0 ||
       XGetWMName(display, window, &property) != 0) &&
      property.value != nullptr) {
    name.assign(reinterpret_cast<char*>(property.value), property.nitems);
    XFree(property.value);
  }
  return name;
}

// The mapped top-level window with this title, or None.
inline Window find_window(Display* display, const std::string& title) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = None;
  if (XQueryTree(display, root, &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count && found == None; ++i) {
      XWindowAttributes attributes;
      if (window_name(display, children[i]) == title &&
          XGetWindowAttributes(display, children[i], &attributes) != 0 &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
    }
    if (children != nullptr) XFree(children);
  }
  return found;
}

// Polls for the window until it appears, the time runs out or still_running says the program ended.
inline Window wait_for_window(Display* display, const std::string& title, std::chrono::seconds limit,
                              const std::function<bool()>& still_running) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Window window = None;
  while (window == None && std::chrono::steady_clock::now() < deadline && still_running()) {
    window = find_window(display, title);
    if (window == None) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return window;
}

// The title of the program's own exit question, shown when the page cannot take a close request.
inline constexpr const char* kNativeExitQuestion = "ปิด Kovra Desktop ไหม?";

// Where a key that answers the exit question goes: the program's own question when it is shown
// (it is modal, so the main window would not get the key), else the main window with the page's.
inline Window exit_question_window(Display* display, Window main_window) {
  const Window question = find_window(display, kNativeExitQuestion);
  return question != None ? question : main_window;
}

// What a window manager sends when the user presses the close button.
inline void request_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

// A click of the real pointer's first button at (x, y) in the window's own coordinates.
inline void click_at(Display* display, Window window, int x, int y) {
  int root_x = 0, root_y = 0;
  Window under = None;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y, &under);
  XTestFakeMotionEvent(display, -1, root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

// A key typed on the real keyboard, delivered to the window that has the focus; with control, the
// Control key is held down around it.
inline void press_key(Display* display, Window window, KeySym symbol, bool control = false) {
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  const KeyCode control_code = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode code = XKeysymToKeycode(display, symbol);
  if (control) XTestFakeKeyEvent(display, control_code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (control) XTestFakeKeyEvent(display, control_code, False, CurrentTime);
  XFlush(display);
}

}  // namespace kovra::tests
