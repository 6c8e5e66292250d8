// The desktop application as a user times it, measured from outside the
// process by an X client of our own: XTest presses the keys, the Damage
// extension says when a window's pixels change and XShmGetImage reads what
// is on the screen, MapNotify says when a window appears. Each try starts a
// fresh process; the application's tries alternate with a bare GLFW window
// that maps and clears (the floor of GLFW and software GL here) and with
// rofi where it is installed, so a change of load hits all alike.
//
//   app_outside [--app BIN] [--before BIN] [--daemon BIN] [--floor BIN] [--runs N] [--cold-runs N] [--entries N]
//               [--query TEXT] [--sort-rounds N] [--full-size WxH] [--dump DIR] [--app-env K=V]...
//
// The programs default to those of the build it belongs to. --before names
// an earlier build of the application, timed in turn with the one measured
// so that both see the same load.
//
// --query is what is typed into the palette and into the full window (one
// key at a time, faster than the search waits for typing to pause); in the
// full window each of --sort-rounds rounds then clicks every column title
// three times (its first order, the other one, back to relevance), each
// click timed to the first frame whose rows differ from those before it.
// The engine's own time for each order (matching plus metadata reading, as
// it reports them) is asked of the daemon beside, so that the window's
// share shows apart from it. --full-size opens the full window at that size
// (its saved size), where a frame costs more to draw the more pixels it has.
//
// Needs DISPLAY with a window manager (bench/app_outside.sh gives it a
// private Xvfb with openbox). A real daemon serves a generated tree on a
// temporary HOME. Prints a Markdown table of medians and 90th percentiles.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/client.h"
#include "common/daemon_proc.h"
#include "common/tree_gen.h"
#include "testing/process.h"

// Xlib's macros (Status, None, Bool) would rename what the headers above
// declare, so it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Options {
  std::string app, before, daemon, floor, dump;
  std::vector<std::string> app_env;  // more of the application's environment
  unsigned runs = 20;
  // Starts with no daemon running, after the others.
  unsigned cold_runs = 5;
  size_t entries = 100000;
  std::string query = "repo";
  unsigned sort_rounds = 1;
  std::string full_size;  // "WxH", or the window's own first size
};

// ---- processes ----

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// Processor ticks and context switches of every thread: a thread that
// sleeps and wakes costs at least one switch.
struct Activity {
  long ticks = 0, switches = 0;
};
Activity activity(pid_t pid) {
  Activity a;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  if (auto p = s.rfind(')'); p != std::string::npos) {
    std::vector<std::string> f;
    size_t i = p + 2;
    while (i < s.size()) {
      size_t j = s.find(' ', i);
      if (j == std::string::npos) j = s.size();
      f.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    if (f.size() > 12) a.ticks = std::atol(f[11].c_str()) + std::atol(f[12].c_str());
  }
  std::error_code ec;
  for (auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(t.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        a.switches += std::atol(line.c_str() + line.find(':') + 1);
  }
  return a;
}

// ---- the X side ----

int g_x_errors = 0;
int on_x_error(Display*, XErrorEvent*) {
  // Windows come and go under us (a process that ends); such a request just
  // fails.
  g_x_errors++;
  return 0;
}

struct Win {
  bool mapped = false;
  Damage damage = 0;
  int w = 0, h = 0;
  std::string name;
  Clock::time_point created, mapped_at;
  uint64_t damages = 0;
};

struct Image {
  int w = 0, h = 0;
  std::vector<uint32_t> px;  // 0xRRGGBB
  uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};

class X {
 public:
  bool open() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return false;
    XSetErrorHandler(on_x_error);
    root_ = DefaultRootWindow(dpy_);
    int err, major, minor;
    if (!XDamageQueryExtension(dpy_, &damage_event_, &err)) return fail("no Damage extension");
    if (!XTestQueryExtension(dpy_, &err, &err, &major, &minor)) return fail("no XTest extension");
    if (!XShmQueryExtension(dpy_)) return fail("no MIT-SHM extension");
    screen_w_ = DisplayWidth(dpy_, DefaultScreen(dpy_));
    screen_h_ = DisplayHeight(dpy_, DefaultScreen(dpy_));
    shm_.shmid = shmget(IPC_PRIVATE, size_t(screen_w_) * screen_h_ * 4, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return fail("shmget");
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    shm_.readOnly = False;
    XShmAttach(dpy_, &shm_);
    XSelectInput(dpy_, root_, SubstructureNotifyMask);
    XSync(dpy_, False);
    return true;
  }
  ~X() {
    if (!dpy_) return;
    XShmDetach(dpy_, &shm_);
    XCloseDisplay(dpy_);
    shmdt(shm_.shmaddr);
  }

  // Reads and handles events until `done` holds or the time is up.
  bool wait(Clock::time_point deadline, const std::function<bool()>& done) {
    while (true) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
        if (done()) return true;
      }
      if (done()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, int(std::min<long>(left, 5)));
    }
  }
  void pump() {
    wait(Clock::now(), [] { return false; });
  }

  // The first window named `name` (any new window when empty) that is
  // mapped, made after `since`.
  std::optional<Window> mapped_named(const std::string& name, Clock::time_point since) {
    for (auto& [w, info] : wins_) {
      if (!info.mapped || info.created < since) continue;
      if (info.name.empty()) info.name = fetch_name(w);
      if (name.empty() || info.name == name) return w;
    }
    return std::nullopt;
  }
  std::optional<Window> named(const std::string& name) {
    for (auto& [w, info] : wins_) {
      if (info.name.empty()) info.name = fetch_name(w);
      if (info.name == name) return w;
    }
    return std::nullopt;
  }
  Win* win(Window w) {
    auto it = wins_.find(w);
    return it == wins_.end() ? nullptr : &it->second;
  }
  void forget_all() { wins_.clear(); }

  // What the screen shows where the window is.
  std::optional<Image> grab(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) return std::nullopt;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child);
    int cw = std::min(a.width, screen_w_ - x), ch = std::min(a.height, screen_h_ - y);
    if (x < 0 || y < 0 || cw <= 0 || ch <= 0) return std::nullopt;
    XImage* img = XShmCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), DefaultDepth(dpy_, DefaultScreen(dpy_)),
                                  ZPixmap, shm_.shmaddr, &shm_, cw, ch);
    if (!img) return std::nullopt;
    int before = g_x_errors;
    Bool ok = XShmGetImage(dpy_, root_, img, x, y, AllPlanes);
    XSync(dpy_, False);
    std::optional<Image> out;
    if (ok && g_x_errors == before && img->bits_per_pixel == 32) {
      Image im;
      im.w = cw;
      im.h = ch;
      im.px.resize(size_t(cw) * ch);
      for (int r = 0; r < ch; ++r) {
        auto* row = reinterpret_cast<const uint32_t*>(img->data + size_t(r) * img->bytes_per_line);
        for (int c = 0; c < cw; ++c) im.px[size_t(r) * cw + c] = row[c] & 0xFFFFFF;
      }
      out = std::move(im);
    }
    img->data = nullptr;  // the segment is ours
    XDestroyImage(img);
    return out;
  }

  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down ? True : False, CurrentTime);
  }
  // Presses and releases `sym` with the modifiers held.
  // A primary-button click at (x, y) in the window.
  void click(Window w, int x, int y) {
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy_, w, root_, x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), rx, ry, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XFlush(dpy_);
  }
  int width(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, w, &a) ? a.width : 0;
  }
  Window focused() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &w, &revert);
    return w;
  }
  bool focus_within(Window top) {
    Window f = focused();
    while (f && f != root_) {
      if (f == top) return true;
      Window r, parent, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy_, f, &r, &parent, &kids, &n)) return false;
      if (kids) XFree(kids);
      f = parent;
    }
    return false;
  }

  void chord(std::initializer_list<KeySym> mods, KeySym sym) {
    for (KeySym m : mods) key(m, true);
    key(sym, true);
    key(sym, false);
    for (KeySym m : mods) key(m, false);
    XFlush(dpy_);
  }

 private:
  bool fail(const char* what) {
    std::fprintf(stderr, "app_outside: %s\n", what);
    return false;
  }
  std::string fetch_name(Window w) {
    char* name = nullptr;
    std::string out;
    // The window's UTF-8 title; WM_NAME holds a title outside Latin-1
    // ("设置") as compound text.
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* utf8 = nullptr;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_NAME", False), 0, 256, False,
                           XInternAtom(dpy_, "UTF8_STRING", False), &type, &format, &n, &after, &utf8) == Success &&
        utf8) {
      out.assign(reinterpret_cast<char*>(utf8), n);
      XFree(utf8);
      if (!out.empty()) return out;
    }
    if (XFetchName(dpy_, w, &name) && name) out = name;
    if (name) XFree(name);
    return out;
  }
  void handle(const XEvent& ev) {
    switch (ev.type) {
      case CreateNotify: {
        const auto& c = ev.xcreatewindow;
        if (c.parent != root_ || wins_.contains(c.window)) break;
        Win info;
        info.created = Clock::now();
        info.w = c.width;
        info.h = c.height;
        XSelectInput(dpy_, c.window, StructureNotifyMask);
        info.damage = XDamageCreate(dpy_, c.window, XDamageReportNonEmpty);
        // A window mapped before our selection took effect.
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy_, c.window, &a) && a.map_state != IsUnmapped) {
          info.mapped = true;
          info.mapped_at = info.created;
        }
        wins_[c.window] = info;
        break;
      }
      case MapNotify:
        if (ev.xmap.event == ev.xmap.window)
          if (Win* w = win(ev.xmap.window)) {
            w->mapped = true;
            w->mapped_at = Clock::now();
          }
        break;
      case UnmapNotify:
        if (ev.xunmap.event == ev.xunmap.window)
          if (Win* w = win(ev.xunmap.window)) w->mapped = false;
        break;
      case ConfigureNotify:
        if (ev.xconfigure.event == ev.xconfigure.window)
          if (Win* w = win(ev.xconfigure.window)) w->w = ev.xconfigure.width, w->h = ev.xconfigure.height;
        break;
      case DestroyNotify:
        if (ev.xdestroywindow.event == ev.xdestroywindow.window) wins_.erase(ev.xdestroywindow.window);
        break;
      default:
        if (ev.type == damage_event_ + XDamageNotify) {
          const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(ev);
          XDamageSubtract(dpy_, d.damage, None, None);
          if (Win* w = win(d.drawable)) w->damages++;
        }
    }
  }

  Display* dpy_ = nullptr;
  Window root_ = 0;
  int damage_event_ = 0;
  int screen_w_ = 0, screen_h_ = 0;
  XShmSegmentInfo shm_{};
  std::map<Window, Win> wins_;
};

// ---- what counts as drawn ----

bool uniform(const Image& im, int y0, int y1) {
  y1 = std::min(y1, im.h);
  if (y0 >= y1) return true;
  uint32_t first = im.at(0, y0);
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < im.w; ++x)
      if (im.at(x, y) != first) return false;
  return true;
}

void dump(const Options& o, const std::string& name, const Image& im) {
  if (o.dump.empty()) return;
  std::ofstream out(o.dump + "/" + name + ".ppm", std::ios::binary);
  out << "P6\n" << im.w << " " << im.h << "\n255\n";
  for (uint32_t p : im.px) {
    char rgb[3] = {char(p >> 16), char(p >> 8), char(p)};
    out.write(rgb, 3);
  }
}

// Waits for damage to `w` after which `drawn` holds for what the screen
// shows; the time the event came in.
std::optional<Clock::time_point> wait_drawn(X& x, Window w, Clock::time_point deadline,
                                            const std::function<bool(const Image&)>& drawn, Image* last = nullptr) {
  uint64_t seen = 0;
  bool first = true;
  std::optional<Clock::time_point> at;
  x.wait(deadline, [&] {
    Win* info = x.win(w);
    if (!info) return true;
    if (!first && info->damages == seen) return false;
    first = false;
    seen = info->damages;
    auto now = Clock::now();
    auto im = x.grab(w);
    if (!im) return false;
    if (!drawn(*im)) return false;
    if (last) *last = std::move(*im);
    at = now;
    return true;
  });
  return at;
}

// ---- figures ----

struct Series {
  std::vector<double> v;
  void add(double x) {
    if (x >= 0) v.push_back(x);
  }
  double pct(double p) const {
    if (v.empty()) return NAN;
    auto s = v;
    std::sort(s.begin(), s.end());
    size_t i = size_t(std::ceil(p * double(s.size()))) - 1;
    return s[std::min(i, s.size() - 1)];
  }
  double median() const { return pct(0.5); }
  double p90() const { return pct(0.9); }
};

struct Figures {
  Series ready, drawn_at_start, summon_mapped, summon_drawn, rows, rss_start, rss_used, idle_cpu, idle_wakeups, threads;
  // The full window and the settings window: shortcut or click to drawn,
  // and what the process holds once every window is hidden again.
  Series full_drawn, settings_drawn, rss_all_hidden;
  // The start with no daemon running (the application starts its own).
  Series ready_cold;
  // The full window: the last key of the query to its rows drawn, and a
  // column title's click to the re-ordered rows drawn, by the order asked
  // for: name or path, size or date (read from the files' metadata), back
  // to relevance. The engine's own time for the same orders beside them.
  Series full_type_rows, click_plain, click_meta, click_relevance;
  Series engine_plain, engine_meta, engine_relevance;
  // The one-minute load average at the start of each try.
  Series load;
};

double load_average() {
  double l = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

// The keysym that types an ASCII character with no modifier.
KeySym keysym_of(char c) {
  if (c == ' ') return XK_space;
  char s[2] = {c, 0};
  return XStringToKeysym(s);
}

// Pixels that differ between two grabs in rows y0 .. y1 of both.
long changed_pixels(const Image& a, const Image& b, int y0, int y1) {
  long n = 0;
  int w = std::min(a.w, b.w);
  y1 = std::min({y1, a.h, b.h});
  for (int y = std::max(y0, 0); y < y1; ++y)
    for (int x = 0; x < w; ++x) n += a.at(x, y) != b.at(x, y);
  return n;
}

constexpr KeySym kShortcutMods[] = {XK_Control_L, XK_Alt_L};

class Bench {
 public:
  explicit Bench(Options o) : opt_(std::move(o)) {}

  bool setup() {
    char tmpl[] = "/tmp/tvl-outside-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    home_ = tmpl;
    if (auto r = bench::ensure_tree(home_ + "/tree", opt_.entries); !r) {
      std::fprintf(stderr, "tree: %s\n", r.error().to_string().c_str());
      return false;
    }
    paths_ = client::DaemonPaths::from_home(home_);
    daemon_ = bench::spawn_daemon(opt_.daemon, home_, home_ + "/tree");
    auto t0 = Clock::now();
    while (true) {
      auto s = client::status(paths_);
      if (s && *s && !(*s)->offline && (*s)->state == "ready") break;
      if (Clock::now() - t0 > 300s) return false;
      std::this_thread::sleep_for(20ms);
    }
    fs::create_directories(paths_.data_dir);
    // A binding openbox leaves alone: the stored "super" is the Ctrl key.
    std::ofstream(paths_.data_dir + "/settings.toml") << "palette_hotkey = \"super+alt+KeyP\"\n";
    return x_.open();
  }

  ~Bench() {
    if (daemon_ > 0) {
      (void)client::stop(paths_);
      stop(daemon_);
    }
    if (!home_.empty() && opt_.dump.empty()) fs::remove_all(home_);
  }

  std::vector<std::string> env() const {
    const char* display = std::getenv("DISPLAY");
    return {"PATH=/usr/bin:/bin", "HOME=" + home_, "DISPLAY=" + std::string(display ? display : ""),
            "XDG_CONFIG_HOME=" + home_ + "/cfg", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
            "TVL_APPEARANCE=light"};
  }

  // One start of the application: the shortcut pressed until it first
  // brings up the palette, the palette put away, a quiet spell, one summon
  // and one query.
  void app_try(unsigned n, const std::string& bin, Figures& f) {
    f.load.add(load_average());
    x_.forget_all();
    x_.pump();
    // The window saves its size when it hides: every try starts from the
    // one asked for.
    if (auto x = opt_.full_size.find('x'); x != std::string::npos)
      std::ofstream(paths_.data_dir + "/window-state.toml")
          << "width=" << opt_.full_size.substr(0, x) << "\nheight=" << opt_.full_size.substr(x + 1) << "\n";
    auto t0 = Clock::now();
    auto e = env();
    e.insert(e.end(), opt_.app_env.begin(), opt_.app_env.end());
    pid_t pid = tvltest::spawn_on_path({bin}, e, fmt::format("{}/app-{}{}.log", home_, n, &f == &f_ ? "" : "-before"));
    // Pressed every 10 ms, each given 10 ms to show the palette.
    std::optional<Window> palette;
    while (!palette && Clock::now() - t0 < 20s) {
      x_.chord({kShortcutMods[0], kShortcutMods[1]}, XK_p);
      x_.wait(Clock::now() + 10ms, [&] { return (palette = x_.mapped_named("palette", t0)).has_value(); });
    }
    if (!palette) {
      std::fprintf(stderr, "try %u: the shortcut never showed the palette\n", n);
      stop(pid);
      return;
    }
    f.ready.add(ms_between(t0, x_.win(*palette)->mapped_at));
    auto drawn = wait_drawn(x_, *palette, Clock::now() + 5s, [](const Image& im) { return !uniform(im, 0, im.h); });
    if (drawn) f.drawn_at_start.add(ms_between(t0, *drawn));
    if (!put_away(*palette)) {
      std::fprintf(stderr, "try %u: the palette would not stay hidden\n", n);
      stop(pid);
      return;
    }
    quiet(pid, f);
    summon_and_query(n, *palette, f);
    f.rss_used.add(double(status_kib(pid, "VmRSS:")) / 1024);
    every_window(n, t0, f);
    x_.wait(Clock::now() + 1s, [] { return false; });
    f.rss_all_hidden.add(double(status_kib(pid, "VmRSS:")) / 1024);
    stop(pid);
  }

  // The window of that name mapped (made since `since`), or none by the
  // deadline.
  std::optional<Window> wait_mapped(std::initializer_list<const char*> names, Clock::time_point since,
                                    Clock::time_point deadline) {
    std::optional<Window> w;
    x_.wait(deadline, [&] {
      for (const char* name : names)
        if ((w = x_.mapped_named(name, since))) return true;
      return false;
    });
    return w;
  }

  // Ctrl+W to the window once it has the focus; true once it is unmapped
  // (or gone).
  bool put_down(Window w) {
    auto gone = [&] { return !x_.win(w) || !x_.win(w)->mapped; };
    for (int attempt = 0; attempt < 3 && !gone(); ++attempt) {
      x_.wait(Clock::now() + 2s, [&] { return x_.focus_within(w); });
      x_.chord({XK_Control_L}, XK_w);
      x_.wait(Clock::now() + 2s, gone);
    }
    return gone();
  }

  // The full window by its shortcut, the settings window by the gear in its
  // title bar, both drawn, then both put away with Ctrl+W.
  void every_window(unsigned n, Clock::time_point since, Figures& f) {
    auto t0 = Clock::now();
    x_.chord({XK_Alt_L, XK_Shift_L}, XK_f);
    auto full = wait_mapped({"tovalo"}, since, t0 + 5s);
    if (!full) {
      std::fprintf(stderr, "try %u: the full window's shortcut did not map it\n", n);
      return;
    }
    if (auto d = wait_drawn(x_, *full, t0 + 5s, [](const Image& im) { return !uniform(im, 0, im.h); }))
      f.full_drawn.add(ms_between(t0, *d));
    // The title bar takes clicks once the window has the focus.
    x_.wait(Clock::now() + 3s, [&] { return x_.focus_within(*full); });
    x_.wait(Clock::now() + 200ms, [] { return false; });
    if (opt_.sort_rounds > 0) sort_clicks(n, *full, f);
    auto t1 = Clock::now();
    x_.click(*full, x_.width(*full) - 34, 16);
    auto settings = wait_mapped({"设置", "Settings"}, since, t1 + 5s);
    if (!settings) {
      std::fprintf(stderr, "try %u: the gear did not map the settings window\n", n);
    } else {
      if (auto d = wait_drawn(x_, *settings, t1 + 5s, [](const Image& im) { return !uniform(im, 0, im.h); }))
        f.settings_drawn.add(ms_between(t1, *d));
      if (!put_down(*settings)) std::fprintf(stderr, "try %u: the settings window would not hide\n", n);
    }
    if (!put_down(*full)) std::fprintf(stderr, "try %u: the full window would not hide\n", n);
  }

  // Waits until the window has drawn nothing for `calm` (icons arriving,
  // the status bar's refresh), for at most `limit`.
  void settle(Window w, std::chrono::milliseconds calm, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      uint64_t seen = x_.win(w) ? x_.win(w)->damages : 0;
      if (!x_.wait(std::min(end, Clock::now() + calm), [&] { return !x_.win(w) || x_.win(w)->damages != seen; }))
        return;
      if (!x_.win(w)) return;
    }
  }

  // The query typed into the full window, then each column title clicked
  // three times: every click timed until the rows drawn differ from those
  // before it. The table starts below the header's line (at 118); its
  // first four rows are looked at, where the empty state (centred in the
  // table) never draws.
  void sort_clicks(unsigned n, Window full, Figures& f) {
    const int table_top = 120;
    auto table_bottom = [&](const Image& im) { return std::min(table_top + 120, im.h - 40); };
    auto before = x_.grab(full);
    if (!before) return;
    Clock::time_point last;
    for (char c : opt_.query) {
      last = Clock::now();
      x_.chord({}, keysym_of(c));
      x_.wait(Clock::now() + 15ms, [] { return false; });
    }
    auto typed = wait_drawn(x_, full, last + 10s, [&](const Image& im) {
      return changed_pixels(im, *before, table_top, table_bottom(im)) > 2000;
    });
    if (!typed) {
      std::fprintf(stderr, "try %u: the full window drew no rows for %s\n", n, opt_.query.c_str());
      return;
    }
    f.full_type_rows.add(ms_between(last, *typed));
    // The header's cells, as the window lays them out with its starting
    // widths: a click in the middle of each keeps off the resize handles.
    const float W = float(x_.width(full)), widths[3] = {96, 160, 300};
    float name_w = std::max(W - 80 - (widths[0] + widths[1] + widths[2]), 84.0f);
    float x = 16, mids[4];
    for (int i = 0; i < 4; ++i) {
      float w = i == 0 ? name_w : widths[i - 1];
      mids[i] = x + w / 2;
      x += w + 16;
    }
    const char* words[4] = {"name", "size", "mtime", "path"};
    for (unsigned round = 0; round < opt_.sort_rounds; ++round) {
      for (int col = 0; col < 4; ++col) {
        for (int k = 0; k < 3; ++k) {
          settle(full, 300ms, 5s);
          auto shown = x_.grab(full);
          if (!shown) return;
          auto t0 = Clock::now();
          x_.click(full, int(mids[col]), 32 + 53 + 16);
          auto at = wait_drawn(x_, full, t0 + 10s, [&](const Image& im) {
            return changed_pixels(im, *shown, table_top, table_bottom(im)) > 2000;
          });
          if (!at) {
            std::fprintf(stderr, "try %u: a click on the %s column drew no new rows\n", n, words[col]);
            continue;
          }
          double ms = ms_between(t0, *at);
          if (k == 2) f.click_relevance.add(ms);
          else if (col == 1 || col == 2) f.click_meta.add(ms);
          else f.click_plain.add(ms);
        }
      }
    }
    // The engine's own time for the same orders, asked directly.
    for (int col = 0; col < 4; ++col) {
      auto out = client::query(paths_, opt_.query, 1000, std::string(words[col]), false);
      if (out) (col == 1 || col == 2 ? f.engine_meta : f.engine_plain).add(out->elapsed_ms + out->stat_ms);
    }
    if (auto out = client::query(paths_, opt_.query, 1000, std::nullopt, false)) {
      f.engine_relevance.add(out->elapsed_ms + out->stat_ms);
      matches_ = out->total;
    }
  }

  // Presses made during the start may still toggle the palette once it
  // exists: waits until it keeps one state for half a second, and hides it
  // if that state is shown.
  bool put_away(Window palette) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      bool state = x_.win(palette) && x_.win(palette)->mapped;
      while (x_.wait(Clock::now() + 500ms, [&] { return (x_.win(palette) && x_.win(palette)->mapped) != state; }))
        state = !state;
      if (!state) return true;
      x_.chord({kShortcutMods[0], kShortcutMods[1]}, XK_p);
      x_.wait(Clock::now() + 2s, [&] { return !x_.win(palette) || !x_.win(palette)->mapped; });
    }
    return false;
  }

  void quiet(pid_t pid, Figures& f) {
    x_.wait(Clock::now() + 1s, [] { return false; });
    f.rss_start.add(double(status_kib(pid, "VmRSS:")) / 1024);
    f.threads.add(double(status_kib(pid, "Threads:")));
    Activity a = activity(pid);
    auto t = Clock::now();
    x_.wait(t + 2s, [] { return false; });
    Activity b = activity(pid);
    double secs = ms_between(t, Clock::now()) / 1000;
    f.idle_cpu.add(double(b.ticks - a.ticks) * 100.0 / double(sysconf(_SC_CLK_TCK)) / secs);
    f.idle_wakeups.add(double(b.switches - a.switches) / secs);
  }

  void summon_and_query(unsigned n, Window palette, Figures& f) {
    if (x_.win(palette) && x_.win(palette)->mapped) return;
    auto t0 = Clock::now();
    x_.chord({kShortcutMods[0], kShortcutMods[1]}, XK_p);
    if (!x_.wait(t0 + 1s, [&] { return x_.win(palette) && x_.win(palette)->mapped; })) {
      // The presses made during the start can leave the application
      // believing a palette shown that is not: this press hid it. Said, and
      // the next one is timed.
      std::fprintf(stderr, "try %u: a summon did not map the palette; pressed again\n", n);
      t0 = Clock::now();
      x_.chord({kShortcutMods[0], kShortcutMods[1]}, XK_p);
      if (!x_.wait(t0 + 5s, [&] { return x_.win(palette) && x_.win(palette)->mapped; })) {
        std::fprintf(stderr, "try %u: the summon did not map the palette\n", n);
        return;
      }
    }
    f.summon_mapped.add(ms_between(t0, x_.win(palette)->mapped_at));
    Image shown;
    auto drawn = wait_drawn(x_, palette, t0 + 5s, [](const Image& im) { return !uniform(im, 0, im.h); }, &shown);
    if (!drawn) return;
    f.summon_drawn.add(ms_between(t0, *drawn));
    dump(opt_, fmt::format("summon-{}", n), shown);
    // Rows replace the hint the empty palette shows in the middle of its
    // list. Typed faster than the search waits for typing to pause, so one
    // answer comes, after the last key.
    auto rows_drawn = [&shown](const Image& im) {
      int changed = 0;
      for (int y = 140; y < std::min({200, im.h, shown.h}); ++y)
        for (int x = 0; x < std::min({600, im.w, shown.w}); ++x) changed += im.at(x, y) != shown.at(x, y);
      return changed > 2000;
    };
    x_.wait(Clock::now() + 200ms, [] { return false; });
    Clock::time_point last;
    for (char c : opt_.query) {
      last = Clock::now();
      x_.chord({}, keysym_of(c));
      x_.wait(Clock::now() + 15ms, [] { return false; });
    }
    Image rows;
    int frames = 0;
    auto at = wait_drawn(
        x_, palette, last + 5s,
        [&](const Image& im) {
          dump(opt_, fmt::format("frame-{}-{}", n, frames++), im);
          return rows_drawn(im);
        },
        &rows);
    if (at) {
      f.rows.add(ms_between(last, *at));
      dump(opt_, fmt::format("rows-{}", n), rows);
    } else {
      std::fprintf(stderr, "try %u: no rows drawn\n", n);
    }
    x_.chord({}, XK_Escape);
    x_.wait(Clock::now() + 2s, [&] { return !x_.win(palette) || !x_.win(palette)->mapped; });
  }

  // One start of the bare window: exec to mapped, to cleared, then idle.
  void floor_try(unsigned n) {
    x_.forget_all();
    x_.pump();
    auto t0 = Clock::now();
    pid_t pid = tvltest::spawn_on_path({opt_.floor}, env(), home_ + "/floor.log");
    std::optional<Window> w;
    x_.wait(t0 + 20s, [&] { return (w = x_.mapped_named("glfw_floor", t0)).has_value(); });
    if (!w) {
      std::fprintf(stderr, "try %u: the bare window never mapped\n", n);
      stop(pid);
      return;
    }
    floor_.ready.add(ms_between(t0, x_.win(*w)->mapped_at));
    auto drawn = wait_drawn(x_, *w, t0 + 20s, [](const Image& im) { return im.at(im.w / 2, im.h / 2) == 0x336699; });
    if (drawn) floor_.drawn_at_start.add(ms_between(t0, *drawn));
    quiet(pid, floor_);
    floor_.rss_used.add(double(status_kib(pid, "VmRSS:")) / 1024);
    stop(pid);
  }

  // rofi's own launcher: exec to mapped and drawn, a typed filter to its
  // redraw, memory.
  void rofi_try(unsigned n) {
    x_.forget_all();
    x_.pump();
    auto t0 = Clock::now();
    pid_t pid = tvltest::spawn_on_path({"rofi", "-show", "run"}, env(), home_ + "/rofi.log");
    std::optional<Window> w;
    x_.wait(t0 + 20s, [&] { return (w = x_.mapped_named("", t0)).has_value(); });
    if (!w) {
      std::fprintf(stderr, "try %u: rofi never mapped\n", n);
      stop(pid);
      return;
    }
    rofi_.ready.add(ms_between(t0, x_.win(*w)->mapped_at));
    Image shown;
    auto drawn = wait_drawn(x_, *w, t0 + 20s, [](const Image& im) { return !uniform(im, 0, im.h); }, &shown);
    if (drawn) rofi_.drawn_at_start.add(ms_between(t0, *drawn));
    x_.wait(Clock::now() + 1s, [] { return false; });
    rofi_.rss_start.add(double(status_kib(pid, "VmRSS:")) / 1024);
    rofi_.threads.add(double(status_kib(pid, "Threads:")));
    Activity a = activity(pid);
    auto t = Clock::now();
    x_.wait(t + 2s, [] { return false; });
    Activity b = activity(pid);
    double secs = ms_between(t, Clock::now()) / 1000;
    rofi_.idle_cpu.add(double(b.ticks - a.ticks) * 100.0 / double(sysconf(_SC_CLK_TCK)) / secs);
    rofi_.idle_wakeups.add(double(b.switches - a.switches) / secs);
    uint64_t before = x_.win(*w) ? x_.win(*w)->damages : 0;
    Clock::time_point last;
    for (KeySym k : {XK_r, XK_e, XK_p, XK_o}) {
      last = Clock::now();
      x_.chord({}, k);
      before = x_.win(*w) ? x_.win(*w)->damages : 0;
      x_.wait(Clock::now() + 15ms, [] { return false; });
    }
    if (x_.wait(last + 5s, [&] { return !x_.win(*w) || x_.win(*w)->damages > before; }))
      rofi_.rows.add(ms_between(last, Clock::now()));
    rofi_.rss_used.add(double(status_kib(pid, "VmRSS:")) / 1024);
    stop(pid);
  }

  // Stops whatever daemon serves the temporary HOME (ours or one the
  // application started) and waits until it has let go of its lock.
  void stop_daemon() {
    (void)client::stop(paths_);
    if (daemon_ > 0) stop(daemon_);
    daemon_ = -1;
    auto t0 = Clock::now();
    while (client::lock_held(paths_) && Clock::now() - t0 < 10s) std::this_thread::sleep_for(20ms);
  }
  bool start_daemon() {
    daemon_ = bench::spawn_daemon(opt_.daemon, home_, home_ + "/tree");
    auto t0 = Clock::now();
    while (true) {
      auto s = client::status(paths_);
      if (s && *s && !(*s)->offline && (*s)->state == "ready") return true;
      if (Clock::now() - t0 > 300s) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // A start with no daemon running: exec until the shortcut first brings
  // up the palette, while the application starts its engine.
  void cold_try(unsigned n, const std::string& bin, Figures& f) {
    stop_daemon();
    x_.forget_all();
    x_.pump();
    auto t0 = Clock::now();
    auto e = env();
    e.insert(e.end(), opt_.app_env.begin(), opt_.app_env.end());
    pid_t pid = tvltest::spawn_on_path({bin}, e, fmt::format("{}/cold-{}{}.log", home_, n, &f == &f_ ? "" : "-before"));
    std::optional<Window> palette;
    while (!palette && Clock::now() - t0 < 20s) {
      x_.chord({kShortcutMods[0], kShortcutMods[1]}, XK_p);
      x_.wait(Clock::now() + 10ms, [&] { return (palette = x_.mapped_named("palette", t0)).has_value(); });
    }
    if (palette) f.ready_cold.add(ms_between(t0, x_.win(*palette)->mapped_at));
    else std::fprintf(stderr, "cold try %u: the shortcut never showed the palette\n", n);
    // The engine it started is up before both go, so the next start finds
    // none half-way.
    auto t1 = Clock::now();
    while (Clock::now() - t1 < 10s) {
      auto st = client::status(paths_);
      if (st && *st && !(*st)->offline) break;
      std::this_thread::sleep_for(20ms);
    }
    stop(pid);
    stop_daemon();
  }

  void run() {
    bool rofi = std::system("command -v rofi >/dev/null 2>&1") == 0;
    for (unsigned i = 0; i < opt_.runs; ++i) {
      if (!opt_.before.empty()) app_try(i, opt_.before, before_);
      app_try(i, opt_.app, f_);
      floor_try(i);
      if (rofi) rofi_try(i);
    }
    for (unsigned i = 0; i < opt_.cold_runs; ++i) {
      if (!opt_.before.empty()) cold_try(i, opt_.before, before_);
      cold_try(i, opt_.app, f_);
    }
    report(rofi);
  }

 private:
  static std::string cell(const Series& s, const char* unit, int decimals = 1) {
    if (s.v.empty()) return "–";
    return fmt::format("{:.{}f} / {:.{}f} {}", s.median(), decimals, s.p90(), decimals, unit);
  }

  void report(bool rofi) {
    bool before = !opt_.before.empty();
    std::string peer_head = rofi ? " rofi -show run |" : "";
    std::string peer_rule = rofi ? "---|" : "";
    fmt::print("| measure (median / p90 of {} tries) |{} tovalo_app | bare GLFW window |{} target |\n", opt_.runs,
               before ? " tovalo_app before |" : "", peer_head);
    fmt::print("|---|---|---|{}{}---|\n", before ? "---|" : "", peer_rule);
    // One measure of every program, as the same member of each one's figures.
    auto row = [&](const char* name, Series Figures::*m, bool others, const char* unit, const std::string& target,
                   int decimals = 1) {
      Series none;
      fmt::print("| {} |{} {} | {} |{} {} |\n", name, before ? " " + cell(before_.*m, unit, decimals) + " |" : "",
                 cell(f_.*m, unit, decimals), cell(others ? floor_.*m : none, unit, decimals),
                 rofi ? " " + cell(rofi_.*m, unit, decimals) + " |" : "", target);
    };
    double ready_limit = floor_.ready.median() * 1.5;
    row("exec → shortcut first works (tovalo) / mapped (others)", &Figures::ready, true, "ms",
        fmt::format("≤ 1.5 × bare = {:.0f} ms: {}", ready_limit, f_.ready.median() <= ready_limit ? "met" : "missed"));
    row("exec → first frame drawn", &Figures::drawn_at_start, true, "ms", "");
    row("exec → shortcut first works, no daemon running", &Figures::ready_cold, false, "ms", "");
    row("shortcut → palette mapped", &Figures::summon_mapped, false, "ms", "");
    row("shortcut → palette drawn", &Figures::summon_drawn, false, "ms",
        fmt::format("< 10 ms: {}", f_.summon_drawn.median() < 10 ? "met" : "missed"));
    row("last keystroke → rows drawn (60 ms pause included)", &Figures::rows, true, "ms",
        fmt::format("≤ 60 + 50 ms: {}", f_.rows.median() <= 110 ? "met" : "missed"));
    double rss_limit = floor_.rss_start.median() + 40;
    row("RSS after start, hidden (others: shown)", &Figures::rss_start, true, "MiB",
        fmt::format("≤ bare + 40 = {:.0f} MiB: {}", rss_limit, f_.rss_start.median() <= rss_limit ? "met" : "missed"));
    row("RSS after a summon and a query", &Figures::rss_used, true, "MiB", "");
    row("shortcut → full window drawn", &Figures::full_drawn, false, "ms", "");
    row("gear click → settings window drawn", &Figures::settings_drawn, false, "ms", "");
    double back_limit = f_.rss_start.median() + 10;
    row("RSS after every window shown and hidden again", &Figures::rss_all_hidden, false, "MiB",
        fmt::format("≤ after start + 10 = {:.0f} MiB: {}", back_limit,
                    f_.rss_all_hidden.median() <= back_limit ? "met" : "missed"));
    if (opt_.sort_rounds > 0) {
      fmt::print("| full window, \"{}\" ({} matches): |{} | | {}|\n", opt_.query, matches_, before ? " |" : "",
                 rofi ? " |" : "");
      row("last keystroke → rows drawn (60 ms pause included)", &Figures::full_type_rows, false, "ms",
          fmt::format("≤ 60 + 50 ms: {}", f_.full_type_rows.median() <= 110 ? "met" : "missed"));
      // A click waits for the same pause before its search goes out.
      auto click_row = [&](const char* name, Series Figures::*click, Series Figures::*engine) {
        double limit = 60 + 50 + (f_.*engine).median();
        row(name, click, false, "ms",
            fmt::format("≤ 60 + 50 + engine = {:.0f} ms: {}", limit, (f_.*click).median() <= limit ? "met" : "missed"));
      };
      click_row("name/path title click → rows drawn", &Figures::click_plain, &Figures::engine_plain);
      row("  the engine's own time for it", &Figures::engine_plain, false, "ms", "");
      click_row("size/date title click → rows drawn", &Figures::click_meta, &Figures::engine_meta);
      row("  the engine's own time for it", &Figures::engine_meta, false, "ms", "");
      click_row("third click, back to relevance → rows drawn", &Figures::click_relevance, &Figures::engine_relevance);
      row("  the engine's own time for it", &Figures::engine_relevance, false, "ms", "");
    }
    row("threads", &Figures::threads, true, "", "", 0);
    row("CPU while idle (tovalo: hidden), % of a core", &Figures::idle_cpu, true, "%", "", 2);
    row("wake-ups per second while idle", &Figures::idle_wakeups, true, "/s",
        fmt::format("0: {}", f_.idle_wakeups.p90() == 0 ? "met" : "missed"));
    row("load average (1 min) at each try's start", &Figures::load, false, "", "", 1);
  }

  Options opt_;
  std::string home_;
  client::DaemonPaths paths_;
  pid_t daemon_ = -1;
  X x_;
  Figures f_, before_, floor_, rofi_;
  uint32_t matches_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
#ifdef TOVALO_APP_BIN
  o.app = TOVALO_APP_BIN;
#endif
#ifdef TOVALO_BIN
  o.daemon = TOVALO_BIN;
#endif
#ifdef GLFW_FLOOR_BIN
  o.floor = GLFW_FLOOR_BIN;
#endif
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--app") o.app = v;
    else if (k == "--before") o.before = v;
    else if (k == "--daemon") o.daemon = v;
    else if (k == "--floor") o.floor = v;
    else if (k == "--runs") o.runs = unsigned(std::atoi(v.c_str()));
    else if (k == "--cold-runs") o.cold_runs = unsigned(std::atoi(v.c_str()));
    else if (k == "--entries") o.entries = size_t(std::atol(v.c_str()));
    else if (k == "--dump") o.dump = v;
    else if (k == "--query") o.query = v;
    else if (k == "--sort-rounds") o.sort_rounds = unsigned(std::atoi(v.c_str()));
    else if (k == "--full-size") o.full_size = v;
    else if (k == "--app-env") o.app_env.push_back(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.app.empty() || o.daemon.empty() || o.floor.empty() || !std::getenv("DISPLAY")) {
    std::fprintf(stderr, "usage: DISPLAY=... app_outside [--app BIN] [--before BIN] [--daemon BIN] [--floor BIN] [--runs N] [--cold-runs N] [--entries N] [--query TEXT] [--sort-rounds N] [--full-size WxH] [--dump DIR] [--app-env K=V]...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  Bench b(o);
  if (!b.setup()) {
    std::fprintf(stderr, "app_outside: set-up failed\n");
    return 1;
  }
  b.run();
  return 0;
}
