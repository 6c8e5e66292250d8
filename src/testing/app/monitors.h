// Monitors as XRandR reports them to every client, laid over a test's own
// X server: the screen split into areas of the test's choosing, as a desktop
// of two screens side by side (or of unequal ones) looks to the programs on
// it. Xlib's macros come with it: include it after the other headers.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <string>
#include <vector>

namespace tvltest::app {

struct MonitorArea {
  int x = 0, y = 0, w = 0, h = 0;
};

// Replaces the monitors of `display` by `areas`, the first one primary;
// false when the server cannot report them (XRandR before 1.5).
inline bool set_monitors(const std::string& display, const std::vector<MonitorArea>& areas) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Window root = DefaultRootWindow(d);
  int eb, erb, major = 0, minor = 0;
  bool ok = !areas.empty() && XRRQueryExtension(d, &eb, &erb) && XRRQueryVersion(d, &major, &minor) &&
            (major > 1 || minor >= 5);
  if (ok) {
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    RROutput out = res && res->noutput > 0 ? res->outputs[0] : None;
    for (size_t i = 0; i < areas.size(); ++i) {
      XRRMonitorInfo m{};
      m.name = XInternAtom(d, ("monitor-" + std::to_string(i)).c_str(), False);
      m.primary = i == 0;
      m.x = areas[i].x, m.y = areas[i].y, m.width = areas[i].w, m.height = areas[i].h;
      m.mwidth = areas[i].w / 4, m.mheight = areas[i].h / 4;
      // The server's one output goes with the first; the others have none.
      m.noutput = i == 0 && out != None ? 1 : 0;
      m.outputs = m.noutput ? &out : nullptr;
      XRRSetMonitor(d, root, &m);
    }
    XSync(d, False);
    if (res) XRRFreeScreenResources(res);
    int n = 0;
    XRRMonitorInfo* got = XRRGetMonitors(d, root, True, &n);
    if (got) XRRFreeMonitors(got);
    ok = n == int(areas.size());
  }
  XCloseDisplay(d);
  return ok;
}

}  // namespace tvltest::app
