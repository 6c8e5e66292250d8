// Stands in for an input-method server that is there but never lets a
// client in: it announces itself on the display (the root window's
// XIM_SERVERS and the "@server=<name>" selection), answers the questions a
// client asks before connecting (the selection's LOCALES and TRANSPORT
// conversions), and leaves every connection request unanswered, as a server
// caught in the middle of its start does. Says "ready" on standard output
// once it owns the selection; runs until it is ended.
//
//   fake_xim_server NAME
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_xim_server NAME\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  Window root = DefaultRootWindow(dpy);
  Window w = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
  Atom server = XInternAtom(dpy, ("@server=" + std::string(argv[1])).c_str(), False);
  Atom servers = XInternAtom(dpy, "XIM_SERVERS", False);
  Atom locales = XInternAtom(dpy, "LOCALES", False);
  Atom transport = XInternAtom(dpy, "TRANSPORT", False);
  XSetSelectionOwner(dpy, server, w, CurrentTime);
  if (XGetSelectionOwner(dpy, server) != w) {
    std::fprintf(stderr, "cannot own the selection\n");
    return 1;
  }
  XChangeProperty(dpy, root, servers, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&server), 1);
  XFlush(dpy);
  std::printf("ready\n");
  std::fflush(stdout);
  // Every locale a test may run in.
  const std::string locale_list = "@locale=C,POSIX,C.UTF-8,en,en_US,en_US.UTF-8,zh,zh_CN,zh_CN.UTF-8";
  const std::string transport_list = "@transport=X/";
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type != SelectionRequest) continue;  // connection requests go unanswered
    XSelectionRequestEvent& rq = ev.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = rq.requestor;
    reply.selection = rq.selection;
    reply.target = rq.target;
    reply.time = rq.time;
    reply.property = None;
    const std::string* answer = rq.target == locales ? &locale_list : rq.target == transport ? &transport_list : nullptr;
    if (answer && rq.property != None) {
      XChangeProperty(dpy, rq.requestor, rq.property, rq.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(answer->data()), int(answer->size()));
      reply.property = rq.property;
    }
    XSendEvent(dpy, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }
}
