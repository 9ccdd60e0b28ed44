// A drag from another X client onto a window, as a file manager does it: the XDND protocol (version
// 5) spoken from a window of our own that owns the drag selection and offers a "text/uri-list".
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <thread>

namespace kovra::tests {

// Plays the source side of an XDND drag over one X connection. The constructor makes a small
// unmapped window that owns the drag selection and receives the target's replies, and interns the
// protocol's atoms. One call to drop then runs the exchange: enter, repeated positions, the drop
// once a status accepts it, the data handed over on request, and the finished report. That loop
// takes every event off the connection and discards those it does not handle, so nothing else
// should expect events there meanwhile.
class XdndSource {
 public:
  explicit XdndSource(Display* display) : display_(display) {
    source_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    aware_ = atom("XdndAware");
    enter_ = atom("XdndEnter");
    position_ = atom("XdndPosition");
    status_ = atom("XdndStatus");
    drop_ = atom("XdndDrop");
    leave_ = atom("XdndLeave");
    finished_ = atom("XdndFinished");
    selection_ = atom("XdndSelection");
    copy_ = atom("XdndActionCopy");
    uri_list_ = atom("text/uri-list");
  }
  // The display is borrowed and must still be open here; destroying the window also gives up the
  // selection.
  ~XdndSource() { XDestroyWindow(display_, source_); }

  // Drags uri_list (lines ending CRLF) to the middle of target and drops it there. True once the
  // target accepted the position, asked for the data and reported the drop finished.
  bool drop(Window target, const std::string& uri_list, std::chrono::seconds limit) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, target, &attributes) == 0) return false;
    int root_x = 0, root_y = 0;
    Window child = None;
    XTranslateCoordinates(display_, target, DefaultRootWindow(display_), attributes.width / 2,
                          attributes.height / 2, &root_x, &root_y, &child);
    // Ownership comes before the enter message, so a target that asks for the data finds an owner.
    XSetSelectionOwner(display_, selection_, source_, CurrentTime);
    // The top byte of the second value carries the protocol version (5L << 24 is 0x05000000); its
    // clear lowest bit says the types are listed in the message itself, here just one.
    send(target, enter_, {static_cast<long>(source_), 5L << 24, static_cast<long>(uri_list_), 0, 0});

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool accepted = false;
    bool dropped = false;
    bool data_sent = false;
    auto last_position = std::chrono::steady_clock::time_point{};
    while (std::chrono::steady_clock::now() < deadline) {
      // Positions are repeated until the target answers one, as a moving pointer would.
      if (!accepted && std::chrono::steady_clock::now() - last_position > std::chrono::milliseconds(200)) {
        // Root coordinates share one value, x in the high 16 bits: (640, 400) becomes 0x02800190.
        send(target, position_,
             {static_cast<long>(source_), 0, (static_cast<long>(root_x) << 16) | root_y, CurrentTime,
              static_cast<long>(copy_)});
        last_position = std::chrono::steady_clock::now();
      }
      // XNextEvent blocks on an empty queue, which would overrun the deadline, so it is called
      // only when something is pending.
      if (XPending(display_) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == status_) {
        // Bit 0 means the target would take a drop here. Several positions may each get a status,
        // and the accepted flag keeps a later one from dropping twice.
        if (!accepted && (event.xclient.data.l[1] & 1) != 0) {
          accepted = true;
          send(target, drop_, {static_cast<long>(source_), 0, CurrentTime, 0, 0});
          dropped = true;
        }
      } else if (event.type == SelectionRequest && dropped) {
        answer(event.xselectionrequest, uri_list);
        data_sent = true;
      } else if (event.type == ClientMessage && event.xclient.message_type == finished_) {
        return data_sent && (event.xclient.data.l[1] & 1) != 0;
      }
    }
    // A target that never accepted is told the drag is over; after a drop, leave no longer
    // applies.
    if (!dropped) send(target, leave_, {static_cast<long>(source_), 0, 0, 0, 0});
    return false;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // Takes at most five values, the room a format 32 message has; those not given stay zero.
  void send(Window target, Atom type, std::initializer_list<long> values) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display_;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    int i = 0;
    for (long value : values) event.xclient.data.l[i++] = value;
    XSendEvent(display_, target, False, NoEventMask, &event);
    XFlush(display_);
  }

  void answer(const XSelectionRequestEvent& request, const std::string& uri_list) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    // None tells the requestor the conversion was refused, and it stands for any type but the URI
    // list.
    reply.xselection.property = None;
    if (request.target == uri_list_) {
      const Atom property = request.property != None ? request.property : request.target;
      XChangeProperty(display_, request.requestor, property, uri_list_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uri_list.data()),
                      static_cast<int>(uri_list.size()));
      reply.xselection.property = property;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  Display* display_;
  Window source_;
  Atom aware_, enter_, position_, status_, drop_, leave_, finished_, selection_, copy_, uri_list_;
};

}  // namespace kovra::tests
