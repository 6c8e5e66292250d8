// The palette and the other windows on an X11 desktop with an EWMH window
// manager: window types and states, _NET_ACTIVE_WINDOW, _NET_WORKAREA and
// _NET_CURRENT_DESKTOP.
#include "app/platform/platform.h"

#include <algorithm>
#include <utility>
#include <mutex>
#include <thread>

#include "app/logger/logger.h"
#include "app/platform/input_method.h"
#include "util/thread_name.h"

// Xlib's headers define Status as a macro, which would hide util::Status.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>
#undef Status

namespace tovalo_app::platform {

namespace {
std::once_flag g_epoch_once;
std::chrono::steady_clock::time_point g_epoch;
std::mutex g_space_mu;
std::optional<SpaceChange> g_space;
std::mutex g_repaint_mu;
std::function<void(std::chrono::milliseconds)> g_space_repaint;
}  // namespace

uint64_t monotonic_ms() {
  std::call_once(g_epoch_once, [] { g_epoch = std::chrono::steady_clock::now(); });
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_epoch).count());
}

namespace mac {
namespace {

constexpr std::string_view kTarget = "tovalo_app::platform::mac";
using util::log::Level;

struct State {
  HostLink link;
  std::thread::id main_thread;
  // The full window's first opening is placed by us, later ones stay where
  // the user left the window.
  bool root_placed = false;
  unsigned long palette_window = 0;
  bool patched = false;
  bool space_watch = false;
  struct Anchor {
    int x, top, height;
  };
  std::optional<Anchor> anchor;
  bool blur_shown = false;
  // The palette asks for the focus again until the window manager gives
  // it: a busy manager may not have taken the window on when the first
  // asks come, and drops them. Paced by the clock, not by frames, which a
  // loaded machine draws slower or, with nothing changing, not at all.
  std::chrono::steady_clock::time_point focus_until{}, next_focus_try{};
};

State& st() {
  static State s;
  return s;
}

Display* dpy() { return static_cast<Display*>(st().link.display); }
bool on_main() { return st().main_thread == std::this_thread::get_id() && dpy(); }

Atom atom(const char* name) { return XInternAtom(dpy(), name, False); }

void set_atoms(Window w, const char* prop, std::initializer_list<const char*> values) {
  std::vector<Atom> atoms;
  for (const char* v : values) atoms.push_back(atom(v));
  XChangeProperty(dpy(), w, atom(prop), XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(atoms.data()),
                  int(atoms.size()));
}

void set_cardinal(Window w, const char* prop, unsigned long value) {
  XChangeProperty(dpy(), w, atom(prop), XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
}

std::vector<long> get_cardinals(Window w, const char* prop) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(dpy(), w, atom(prop), 0, 64, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
    XFree(data);
  }
  return out;
}

bool has_window_manager() {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(dpy(), DefaultRootWindow(dpy()), atom("_NET_SUPPORTING_WM_CHECK"), 0, 1, False,
                         AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
      data) {
    found = n > 0;
    XFree(data);
  }
  return found;
}

void send_root_message(Window w, const char* type, std::initializer_list<long> data) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = atom(type);
  e.xclient.format = 32;
  int i = 0;
  for (long d : data) e.xclient.data.l[i++] = d;
  XSendEvent(dpy(), DefaultRootWindow(dpy()), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

// Changes _NET_WM_STATE flags (one or two) the EWMH way: a message to the
// root window when the window is mapped (the window manager owns the
// property then). Source indication 1, an application.
void wm_state(Window w, bool add, const char* state, const char* second = nullptr) {
  send_root_message(w, "_NET_WM_STATE", {add ? 1 : 0, long(atom(state)), second ? long(atom(second)) : 0, 1});
}

constexpr std::initializer_list<const char*> kPaletteStates = {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                                                               "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_STICKY"};

// The palette floats above the others on every desktop, out of the taskbar
// and pager. A window manager drops these when the window is withdrawn (every
// hide), and may change them while it is shown, so each show says them
// again: as properties while unmapped, which the manager reads at the map,
// and as messages once mapped, which is how a managed window asks.
void assert_palette_states(Window w, bool mapped_now) {
  if (!mapped_now) {
    set_atoms(w, "_NET_WM_STATE", kPaletteStates);
    set_cardinal(w, "_NET_WM_DESKTOP", 0xFFFFFFFFul);
    return;
  }
  send_root_message(w, "_NET_WM_DESKTOP", {long(0xFFFFFFFFul), 1});
  wm_state(w, true, "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY");
  wm_state(w, true, "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER");
}

void activate(Window w) {
  ime::will_focus(w);
  // Source indication 2: a pager-like request, which window managers honour
  // without focus-stealing prevention; XSetInputFocus is the fall-back for
  // a desktop without one.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy(), DefaultRootWindow(dpy()), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  if (!has_window_manager()) {
    // Focusing a window that is not yet viewable is an X error, which
    // Xlib's default handler turns into an exit: wait for the map.
    XSync(dpy(), False);
    for (int i = 0; i < 50; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy(), w, &a) && a.map_state == IsViewable) {
        XSetInputFocus(dpy(), w, RevertToParent, CurrentTime);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

std::optional<bool> mapped(unsigned long w) {
  if (!w || !dpy()) return std::nullopt;
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy(), w, &a)) return std::nullopt;
  return a.map_state == IsViewable;
}


// The monitors XRandR reports (active ones), in its order; empty without
// the extension.
std::vector<Area> monitors() {
  std::vector<Area> out;
  int event_base, error_base, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy(), &event_base, &error_base) || !XRRQueryVersion(dpy(), &major, &minor) ||
      (major == 1 && minor < 5))
    return out;
  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(dpy(), DefaultRootWindow(dpy()), True, &n);
  if (!m) return out;
  for (int i = 0; i < n; ++i) out.push_back(Area{m[i].x, m[i].y, m[i].width, m[i].height});
  XRRFreeMonitors(m);
  return out;
}

// The work area of the current desktop (the screen minus panels), or the
// whole screen.
Area work_area() {
  Window root = DefaultRootWindow(dpy());
  auto wa = get_cardinals(root, "_NET_WORKAREA");
  auto cur = get_cardinals(root, "_NET_CURRENT_DESKTOP");
  size_t d = cur.empty() ? 0 : size_t(cur[0]);
  if (wa.size() >= (d + 1) * 4) return Area{int(wa[d * 4]), int(wa[d * 4 + 1]), int(wa[d * 4 + 2]), int(wa[d * 4 + 3])};
  Screen* s = DefaultScreenOfDisplay(dpy());
  return Area{0, 0, WidthOfScreen(s), HeightOfScreen(s)};
}

}  // namespace

Area area_for_point(const std::vector<Area>& monitors, Area work, int px, int py) {
  if (monitors.empty()) return work;
  // The monitor holding the point (left and top edges inclusive), else the
  // first, as XRandR lists the primary one first.
  Area m = monitors.front();
  for (const Area& a : monitors)
    if (px >= a.x && px < a.x + a.w && py >= a.y && py < a.y + a.h) {
      m = a;
      break;
    }
  // The desktop's panels are cut from the work area, which spans every
  // monitor: what is left of this monitor inside it.
  int x0 = std::max(m.x, work.x), y0 = std::max(m.y, work.y);
  int x1 = std::min(m.x + m.w, work.x + work.w), y1 = std::min(m.y + m.h, work.y + work.h);
  if (x1 - x0 < 1 || y1 - y0 < 1) return m;
  return Area{x0, y0, x1 - x0, y1 - y0};
}

Area centred_in(Area a, int cx, int cy, int w, int h, int margin) {
  if (a.w < 1 || a.h < 1) return Area{cx - w / 2, cy - h / 2, w, h};
  Area r;
  r.w = std::clamp(w, 1, std::max(1, a.w));
  r.h = std::clamp(h, 1, std::max(1, a.h));
  // The margin only where the window leaves room for it on both sides.
  int mx = r.w + 2 * margin <= a.w ? margin : 0, my = r.h + 2 * margin <= a.h ? margin : 0;
  // An odd size leaves the extra pixel right of and below the point.
  r.x = std::clamp(cx - (r.w + 1) / 2, a.x + mx, a.x + a.w - r.w - mx);
  r.y = std::clamp(cy - (r.h + 1) / 2, a.y + my, a.y + a.h - r.h - my);
  return r;
}

namespace {

// The visible part of the monitor under the point.
Area visible_area(int px, int py) { return area_for_point(monitors(), work_area(), px, py); }

bool pointer(int& x, int& y, unsigned& mask) {
  Window r, c;
  int wx, wy;
  return XQueryPointer(dpy(), DefaultRootWindow(dpy()), &r, &c, &x, &y, &wx, &wy, &mask);
}

struct Geometry {
  int x, y, w, h;
};
std::optional<Geometry> geometry(unsigned long w) {
  Window root, child;
  int x, y;
  unsigned ww, hh, bw, depth;
  if (!XGetGeometry(dpy(), w, &root, &x, &y, &ww, &hh, &bw, &depth)) return std::nullopt;
  int rx, ry;
  XTranslateCoordinates(dpy(), w, root, 0, 0, &rx, &ry, &child);
  return Geometry{rx, ry, int(ww), int(hh)};
}

unsigned long find(std::initializer_list<std::string_view> titles) {
  if (!st().link.find_window) return 0;
  std::vector<std::string_view> v(titles);
  return st().link.find_window(v);
}

// The window about to be shown, made now if its viewport has none yet.
unsigned long make(std::initializer_list<std::string_view> titles) {
  if (!st().link.make_window) return find(titles);
  std::vector<std::string_view> v(titles);
  return st().link.make_window(v);
}

// The result window: made on its first opening, so 0 before.
unsigned long root_window() { return find({"tovalo"}); }

// Follows _NET_CURRENT_DESKTOP on a connection of its own.
void start_space_watch() {
  std::thread([] {
    util::set_current_thread_name("space-watch");
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) return;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto ck = xcb_intern_atom(c, 0, 20, "_NET_CURRENT_DESKTOP");
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, ck, nullptr);
    if (!r) return;
    xcb_atom_t desktop_atom = r->atom;
    free(r);
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
      if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
          reinterpret_cast<xcb_property_notify_event_t*>(ev)->atom == desktop_atom) {
        uint64_t seq;
        {
          std::lock_guard lock(g_space_mu);
          seq = g_space ? g_space->seq + 1 : 1;
          g_space = SpaceChange{seq, std::chrono::steady_clock::now()};
        }
        log_to(Level::Info, kTarget, "Space 变更通知(第 {} 次;t+{}ms)", seq, monotonic_ms());
        std::function<void(std::chrono::milliseconds)> repaint;
        {
          std::lock_guard lock(g_repaint_mu);
          repaint = g_space_repaint;
        }
        if (repaint) {
          using namespace std::chrono_literals;
          repaint(0ms);
          repaint(120ms);
          repaint(360ms);
        }
      }
      free(ev);
    }
    xcb_disconnect(c);
  }).detach();
}

}  // namespace

void install_host(HostLink link) {
  st().link = std::move(link);
  st().main_thread = std::this_thread::get_id();
}

void install_space_repaint(std::function<void(std::chrono::milliseconds)> repaint_after) {
  std::lock_guard lock(g_repaint_mu);
  g_space_repaint = std::move(repaint_after);
}

util::Status ensure_patched() {
  if (!on_main()) return util::fail("ensure_patched 非主线程调用");
  if (!st().space_watch) {
    st().space_watch = true;
    start_space_watch();
    log_to(Level::Info, kTarget, "Space 变更通知观察者已注册(_NET_CURRENT_DESKTOP)");
  }
  if (st().patched) return {};
  unsigned long w = find({"palette"});
  if (!w) return {};
  // A utility window above the others, on every desktop, out of the taskbar
  // and the pager. Set before the first map: window managers read the type
  // when they take the window.
  set_atoms(w, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_UTILITY"});
  assert_palette_states(w, false);
  XFlush(dpy());
  st().palette_window = w;
  st().patched = true;
  log_to(Level::Info, kTarget, "悬浮条窗属性:type=UTILITY state=ABOVE|SKIP_TASKBAR|SKIP_PAGER desktop=0xFFFFFFFF");
  return {};
}

bool palette_patched() { return st().patched; }

// Window managers place a new window where they like unless the program
// says the position is its own.
void claim_position(Window w, int x, int y) {
  XSizeHints hints{};
  long supplied = 0;
  XGetWMNormalHints(dpy(), w, &hints, &supplied);
  hints.flags |= PPosition | USPosition;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(dpy(), w, &hints);
  XMoveWindow(dpy(), w, x, y);
}

util::Result<double> show_palette(double anchor_height) {
  if (auto r = ensure_patched(); !r) return std::unexpected(r.error());
  if (!on_main()) return util::fail("show_palette 非主线程调用");
  Window w = st().palette_window;
  if (!w) return util::fail("悬浮条窗口未就绪(视口尚未创建)");
  int px = 0, py = 0;
  unsigned mask = 0;
  pointer(px, py, mask);
  Area a = visible_area(px, py);
  auto g = geometry(w).value_or(Geometry{0, 0, 700, 246});
  int target = std::clamp(a.w - 48, 480, 700);
  if (std::abs(g.w - target) > 0) {
    XResizeWindow(dpy(), w, unsigned(target), unsigned(g.h));
    log_to(Level::Info, kTarget, "悬浮条宽度回填:{} → {}(可见区宽 {})", g.w, target, a.w);
    g.w = target;
  }
  int x = a.x + (a.w - g.w) / 2;
  x = std::clamp(x, a.x + 8, std::max(a.x + a.w - g.w - 8, a.x + 8));
  // The input row's bottom edge sits 110 points below the top of the work
  // area, unless the window would then reach past its bottom.
  int y = a.y + 110 - int(anchor_height);
  y = std::max(std::min(y, a.y + a.h - g.h - 8), a.y);
  claim_position(w, x, y);
  assert_palette_states(w, false);
  XMapRaised(dpy(), w);
  XMoveWindow(dpy(), w, x, y);
  assert_palette_states(w, true);
  activate(w);
  XFlush(dpy());
  st().anchor = State::Anchor{x, y, g.h};
  st().focus_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  st().next_focus_try = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  log_to(Level::Info, kTarget, "悬浮条唤起:origin=({}, {}) 窗口顶 y={} 窗高 {} 宽 {};鼠标=({}, {})", x, y, y, g.h, g.w, px,
         py);
  return double(g.w);
}

void refocus_palette() {
  if (!on_main() || !st().palette_window) return;
  const auto now = std::chrono::steady_clock::now();
  if (now >= st().focus_until || now < st().next_focus_try) return;
  if (!mapped(st().palette_window).value_or(false)) return;
  st().next_focus_try = now + std::chrono::milliseconds(100);
  activate(st().palette_window);
  XFlush(dpy());
}

void reanchor() {
  if (!on_main() || !st().palette_window || !st().anchor) return;
  auto g = geometry(st().palette_window);
  if (!g) return;
  if (g->h != st().anchor->height) st().anchor->height = g->h;
}

void sync_blur(double radius, double inset, double height, bool show) {
  if (!on_main() || !st().palette_window) return;
  (void)radius;
  show = show && height > 0.5;
  if (show == st().blur_shown) return;
  st().blur_shown = show;
  if (!compositing()) return;
  // With a compositor that blurs, ask for it behind the panel only.
  auto g = geometry(st().palette_window);
  if (!g) return;
  if (show) {
    long region[4] = {0, long(inset), g->w, long(height)};
    XChangeProperty(dpy(), st().palette_window, atom("_KDE_NET_WM_BLUR_BEHIND_REGION"), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(region), 4);
  } else {
    XDeleteProperty(dpy(), st().palette_window, atom("_KDE_NET_WM_BLUR_BEHIND_REGION"));
  }
  XFlush(dpy());
}

namespace {

// Maps `w` centred on the visible part of the monitor under the pointer,
// claiming the place: a window manager would otherwise put it where its own
// placement likes (a corner of the screen, for one).
// A window larger than the area (a size saved on a larger screen) is made
// to fit it.
void map_centred(Window w, int fallback_w, int fallback_h) {
  int px = 0, py = 0;
  unsigned mask = 0;
  pointer(px, py, mask);
  Area a = visible_area(px, py);
  auto g = geometry(w).value_or(Geometry{0, 0, fallback_w, fallback_h});
  Area r = centred_in(a, a.x + a.w / 2, a.y + a.h / 2, g.w, g.h, 8);
  if (r.w != g.w || r.h != g.h) {
    log_to(Level::Info, kTarget, "窗口尺寸超出工作区,缩至 {}×{}(原 {}×{},工作区 {}×{})", r.w, r.h, g.w, g.h, a.w, a.h);
    XResizeWindow(dpy(), w, unsigned(r.w), unsigned(r.h));
  }
  claim_position(w, r.x, r.y);
  XMapRaised(dpy(), w);
  XMoveWindow(dpy(), w, r.x, r.y);
}

// Maps `w` where it is, made to fit the visible part of the monitor it
// opens on (the one holding its centre) if it is larger: that monitor may
// be smaller than the one it was last on, or than the size it was made at.
void map_fitted(Window w) {
  if (auto g = geometry(w)) {
    Area a = visible_area(g->x + g->w / 2, g->y + g->h / 2);
    if (a.w > 0 && a.h > 0 && (g->w > a.w || g->h > a.h)) {
      int fw = std::min(g->w, a.w), fh = std::min(g->h, a.h);
      int fx = std::clamp(g->x, a.x, a.x + a.w - fw), fy = std::clamp(g->y, a.y, a.y + a.h - fh);
      log_to(Level::Info, kTarget, "窗口尺寸超出工作区,缩至 {}×{}(原 {}×{},工作区 {}×{})", fw, fh, g->w, g->h, a.w, a.h);
      XResizeWindow(dpy(), w, unsigned(fw), unsigned(fh));
      claim_position(w, fx, fy);
    }
  }
  XMapRaised(dpy(), w);
}

}  // namespace

std::optional<Area> work_area_at(int px, int py) {
  if (!on_main() || !dpy()) return std::nullopt;
  return visible_area(px, py);
}

util::Status show_root_window() {
  if (!on_main()) return util::fail("show_root_window 非主线程调用");
  Window w = make({"tovalo"});
  if (!w) return util::fail("根窗口未能创建");
  set_cardinal(w, "_NET_WM_DESKTOP", [] {
    auto cur = get_cardinals(DefaultRootWindow(dpy()), "_NET_CURRENT_DESKTOP");
    return cur.empty() ? 0ul : (unsigned long)cur[0];
  }());
  if (!std::exchange(st().root_placed, true))
    map_centred(w, 1080, 627);
  else
    map_fitted(w);
  activate(w);
  set_dock_icon(true);
  XFlush(dpy());
  log_to(Level::Info, kTarget, "完整窗口(根窗)唤起:isVisible={}", mapped(w).value_or(false));
  return {};
}

util::Status show_settings_window(bool centre) {
  if (!on_main()) return util::fail("show_settings_window 非主线程调用");
  unsigned long w = make({"设置", "Settings"});
  if (!w) return util::fail("设置窗口未就绪(视口尚未创建)");
  if (centre) {
    map_centred(w, 640, 480);
  } else {
    XMapRaised(dpy(), w);
  }
  activate(w);
  XFlush(dpy());
  return {};
}

void set_dock_icon(bool show) {
  Window w = on_main() ? root_window() : 0;
  if (!w) return;
  static std::optional<bool> shown;
  if (shown == show) return;
  shown = show;
  if (mapped(w).value_or(false))
    wm_state(w, !show, "_NET_WM_STATE_SKIP_TASKBAR");
  else if (!show)
    set_atoms(w, "_NET_WM_STATE", {"_NET_WM_STATE_SKIP_TASKBAR"});
  else
    XDeleteProperty(dpy(), w, atom("_NET_WM_STATE"));
  XFlush(dpy());
  log_to(Level::Info, kTarget, "Dock 图标{}:ok", show ? "显示" : "收回");
}

std::optional<bool> palette_visible() {
  if (!on_main() || !st().patched) return std::nullopt;
  return mapped(st().palette_window);
}
std::optional<bool> root_visible() {
  if (!on_main()) return std::nullopt;
  // None while the window is not made yet (it has never been shown).
  return mapped(root_window());
}
std::optional<bool> settings_visible() {
  if (!on_main()) return std::nullopt;
  unsigned long w = find({"设置", "Settings"});
  if (!w) return std::nullopt;
  return mapped(w);
}

bool palette_contains_mouse() {
  if (!on_main() || !st().palette_window) return false;
  auto g = geometry(st().palette_window);
  int x, y;
  unsigned mask;
  if (!g || !pointer(x, y, mask)) return false;
  return x >= g->x && x < g->x + g->w && y >= g->y && y < g->y + g->h;
}

bool mouse_buttons_down() {
  if (!on_main()) return false;
  int x, y;
  unsigned mask = 0;
  if (!pointer(x, y, mask)) return false;
  return (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
}

std::optional<std::pair<int, int>> pointer_position() {
  if (!on_main()) return std::nullopt;
  int x, y;
  unsigned mask = 0;
  if (!pointer(x, y, mask)) return std::nullopt;
  return std::pair{x, y};
}

bool compositing() {
  if (!dpy()) return false;
  char name[32];
  snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(dpy()));
  return XGetSelectionOwner(dpy(), atom(name)) != None;
}

std::optional<SpaceChange> last_space_change() {
  std::lock_guard lock(g_space_mu);
  return g_space;
}

void revert_class() {
  // Nothing was swapped on this desktop; the hints die with the windows.
  st().patched = false;
}

}  // namespace mac
}  // namespace tovalo_app::platform
