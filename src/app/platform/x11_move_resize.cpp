#include "app/platform/move_resize.h"

#include <string>

// Xlib's headers define Status as a macro, which would hide util::Status.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace tovalo_app::platform::x11 {
namespace {

// Whether the window manager lists `what` in _NET_SUPPORTED on the root.
bool supported(Display* dpy, Atom what) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_SUPPORTED", False), 0, 4096, False,
                         XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == what;
  }
  if (data) XFree(data);
  return found;
}

}  // namespace

util::Result<bool> start_move_resize(void* display, unsigned long window, MoveResize what, int button) {
  auto* dpy = static_cast<Display*>(display);
  if (!dpy || !window) return util::fail("没有 X 窗口");
  Atom moveresize = XInternAtom(dpy, "_NET_WM_MOVERESIZE", False);
  if (!supported(dpy, moveresize)) return util::fail("窗口管理器不支持 _NET_WM_MOVERESIZE");
  Window root_return, child;
  int root_x = 0, root_y = 0, wx, wy;
  unsigned mask;
  if (!XQueryPointer(dpy, window, &root_return, &child, &root_x, &root_y, &wx, &wy, &mask))
    return util::fail("指针不在本屏");
  if (button >= 1 && button <= 5 && !(mask & (Button1Mask << (button - 1)))) return false;
  // The press gave this client an implicit grab of the pointer; the window
  // manager can take the pointer only once it is let go.
  XUngrabPointer(dpy, CurrentTime);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = moveresize;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = root_x;
  ev.xclient.data.l[1] = root_y;
  ev.xclient.data.l[2] = long(what);
  ev.xclient.data.l[3] = button;
  ev.xclient.data.l[4] = 1;  // source: a normal application
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(dpy);
  return true;
}

}  // namespace tovalo_app::platform::x11
