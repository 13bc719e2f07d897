// Drops files onto a window the way a desktop file manager does, speaking the XDND protocol
// (version 5) as the drag source:
//   fc-fake-xdnd <window id> <x> <y> <text/uri-list>
// The point is in the window's own coordinates. The tool sends XdndEnter and XdndPosition,
// waits for the window's XdndStatus, sends XdndDrop, answers the window's request for the
// selection with the list, and waits for XdndFinished. Exit status 0 when the window accepted
// the drop, 1 when it refused or did not answer within 10 s, 2 on bad arguments.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

Display* dpy = nullptr;
Window source = 0, target = 0;
Atom a_enter, a_position, a_status, a_drop, a_finished, a_selection, a_copy, a_uris;

void send(Atom type, long l1, long l2, long l3, long l4) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.display = dpy;
  ev.xclient.window = target;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(source);
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XSendEvent(dpy, target, False, NoEventMask, &ev);
  XFlush(dpy);
}

// The next event, or false after the deadline.
bool next_event(XEvent& ev, std::chrono::steady_clock::time_point deadline) {
  while (!XPending(dpy)) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  XNextEvent(dpy, &ev);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: fc-fake-xdnd <window id> <x> <y> <text/uri-list>\n");
    return 2;
  }
  target = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
  const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
  const std::string list = argv[4];
  dpy = XOpenDisplay(nullptr);
  if (!dpy || target == 0) return 2;
  a_enter = XInternAtom(dpy, "XdndEnter", False);
  a_position = XInternAtom(dpy, "XdndPosition", False);
  a_status = XInternAtom(dpy, "XdndStatus", False);
  a_drop = XInternAtom(dpy, "XdndDrop", False);
  a_finished = XInternAtom(dpy, "XdndFinished", False);
  a_selection = XInternAtom(dpy, "XdndSelection", False);
  a_copy = XInternAtom(dpy, "XdndActionCopy", False);
  a_uris = XInternAtom(dpy, "text/uri-list", False);
  source = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy, a_selection, source, CurrentTime);

  int rx = 0, ry = 0;
  Window child = 0;
  XTranslateCoordinates(dpy, target, DefaultRootWindow(dpy), x, y, &rx, &ry, &child);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  send(a_enter, 5L << 24, static_cast<long>(a_uris), 0, 0);
  send(a_position, 0, (static_cast<long>(rx) << 16) | ry, CurrentTime, static_cast<long>(a_copy));

  bool dropped = false, accepted = false;
  XEvent ev;
  while (next_event(ev, deadline)) {
    if (ev.type == ClientMessage && ev.xclient.message_type == a_status && !dropped) {
      if (!(ev.xclient.data.l[1] & 1)) {
        std::fprintf(stderr, "fc-fake-xdnd: the window refused the drag\n");
        return 1;
      }
      dropped = true;
      send(a_drop, 0, CurrentTime, 0, 0);
    } else if (ev.type == SelectionRequest) {
      XSelectionRequestEvent& rq = ev.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.display = dpy;
      reply.xselection.requestor = rq.requestor;
      reply.xselection.selection = rq.selection;
      reply.xselection.target = rq.target;
      reply.xselection.time = rq.time;
      reply.xselection.property = None;
      if (rq.target == a_uris && rq.property != None) {
        XChangeProperty(dpy, rq.requestor, rq.property, a_uris, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.xselection.property = rq.property;
      }
      XSendEvent(dpy, rq.requestor, False, NoEventMask, &reply);
      XFlush(dpy);
    } else if (ev.type == ClientMessage && ev.xclient.message_type == a_finished) {
      // Version 5: bit 0 of the second word says the drop was taken.
      accepted = (ev.xclient.data.l[1] & 1) != 0;
      break;
    }
  }
  XCloseDisplay(dpy);
  if (!accepted) std::fprintf(stderr, "fc-fake-xdnd: the drop was %s\n", dropped ? "not taken" : "never answered");
  return accepted ? 0 : 1;
}
