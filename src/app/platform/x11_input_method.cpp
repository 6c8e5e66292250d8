// The windows' input method over XIM, on an X connection of our own (see
// input_method.h).
//
// The server sees every key first: XFilterEvent returns True for a key it
// was sent. A key the server has no use for comes back as a second copy of
// the same event (same keycode and time) that the filter lets through;
// committed text comes as a key press with keycode 0. So a press reaches
// the application only when it comes through the filter: a key that the
// server took for a composition (Return, Escape, the arrows, Backspace
// while text is being composed) never acts on the window.
#include "app/platform/input_method.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "app/logger/logger.h"

// Xlib's headers define Status as a macro, which would hide util::Status.
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace tovalo_app::platform::ime {
namespace {

constexpr std::string_view kTarget = "tovalo_app::platform::ime";
// Each event, with the window input's other records (the TVL_TRACE_GUI switch).
constexpr std::string_view kTraceTarget = "glfw::ime";
using util::log::Level;

bool is_modifier(XKeyEvent& e) {
  KeySym sym = XLookupKeysym(&e, 0);
  return IsModifierKey(sym) || sym == XK_Super_L || sym == XK_Super_R || sym == XK_Hyper_L || sym == XK_Hyper_R ||
         sym == XK_ISO_Level3_Shift;
}

// UTF-8 to code points, as the window library's text callback hands them:
// control characters are keys, not text.
std::vector<char32_t> code_points(const char* s, size_t n) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < n;) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    size_t len;
    if (b < 0x80) c = b, len = 1;
    else if ((b >> 5) == 0x6) c = b & 0x1F, len = 2;
    else if ((b >> 4) == 0xE) c = b & 0x0F, len = 3;
    else if ((b >> 3) == 0x1E) c = b & 0x07, len = 4;
    else {
      ++i;
      continue;
    }
    if (i + len > n) break;
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb >> 6) != 0x2) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    i += ok ? len : 1;
    if (!ok || c < 0x20 || (c >= 0x7F && c < 0xA0)) continue;
    out.push_back(c);
  }
  return out;
}

class X11InputMethod final : public InputMethod {
 public:
  X11InputMethod(Display* dpy, Listener listener, std::string modifiers)
      : dpy_(dpy), listener_(std::move(listener)), modifiers_(std::move(modifiers)),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~X11InputMethod() override {
    XUnregisterIMInstantiateCallback(dpy_, nullptr, nullptr, nullptr, &X11InputMethod::on_instantiate,
                                     reinterpret_cast<XPointer>(this));
    drop_contexts(true);
    if (im_) XCloseIM(im_);
    XCloseDisplay(dpy_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  bool start(std::string* error) {
    if (wake_fd_ < 0) {
      *error = "eventfd 失败";
      return false;
    }
    XkbSetDetectableAutoRepeat(dpy_, True, nullptr);
    // A server that starts later (or again, after it went away) is taken
    // when it announces itself.
    XRegisterIMInstantiateCallback(dpy_, nullptr, nullptr, nullptr, &X11InputMethod::on_instantiate,
                                   reinterpret_cast<XPointer>(this));
    if (!open_server()) {
      if (!open_local()) {
        *error = "没有可用的输入法(本地输入法也无法打开)";
        return false;
      }
      log_to(Level::Info, kTarget, "输入法服务未运行({}):暂用本地输入法,服务出现时自动连接",
             modifiers_.empty() ? "默认" : modifiers_);
    }
    return true;
  }

  int fd() const override { return ConnectionNumber(dpy_); }
  bool server() const override { return server_; }

  void attach(unsigned long window) override {
    Win& w = windows_[window];
    make_context(window, w);
    XFlush(dpy_);
  }

  void detach(unsigned long window) override {
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    if (it->second.ic) XDestroyIC(it->second.ic);
    windows_.erase(it);
    // Everything asked of the window is done before its own client
    // destroys it: a request on a window that is gone is a fatal error.
    XSync(dpy_, False);
  }

  void focus(unsigned long window, bool focused) override {
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    set_focus(window, it->second, focused);
    XFlush(dpy_);
  }

  void set_caret(unsigned long window, int x, int y) override {
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    Win& w = it->second;
    XPoint spot{short(std::clamp(x, -32768, 32767)), short(std::clamp(y, -32768, 32767))};
    if (w.caret && w.caret->x == spot.x && w.caret->y == spot.y) return;
    w.caret = spot;
    if (w.ic) send_caret(w);
    XFlush(dpy_);
  }

  void pump() override {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      bool filtered = XFilterEvent(&ev, None) == True;
      if (ev.type == KeyPress || ev.type == KeyRelease || ev.type == FocusIn || ev.type == FocusOut)
        log_to(Level::Trace, kTraceTarget, "输入法事件:type={} window={:#x} keycode={} mode={} 被输入法取走={}", ev.type,
               ev.xany.window, ev.type == KeyPress || ev.type == KeyRelease ? ev.xkey.keycode : 0u,
               ev.type == FocusIn || ev.type == FocusOut ? ev.xfocus.mode : -1, filtered);
      switch (ev.type) {
        case KeyPress: on_press(ev.xkey, filtered); break;
        case KeyRelease: on_release(ev.xkey, filtered); break;
        case FocusIn:
        case FocusOut:
          // The grabs a window manager takes for a move or a menu are no
          // change of the keyboard's owner; a focus that arrives during or
          // at the end of a grab (a shortcut's keys still held) is.
          if (auto it = windows_.find(ev.xfocus.window); it != windows_.end()) {
            if (ev.type == FocusIn) set_focus(it->first, it->second, true);
            else if (ev.xfocus.mode != NotifyGrab) set_focus(it->first, it->second, false);
          }
          break;
        default: break;
      }
      // What the server's callbacks asked for is done outside them.
      if (lost_) on_lost();
      if (appeared_) on_appeared();
    }
    auto now = Clock::now();
    if (lost_) on_lost();
    if (retry_at_ && now >= *retry_at_) {
      retry_at_.reset();
      appeared_ = true;
    }
    if (appeared_) on_appeared();
    for (auto& [window, w] : windows_) {
      if (w.tracker.settle(now)) composing(window, true);
      if (w.unfocus_at && now >= *w.unfocus_at) {
        w.unfocus_at.reset();
        if (w.ic && w.ic_focused) XUnsetICFocus(w.ic);
        w.ic_focused = false;
        XFlush(dpy_);
      }
    }
  }

  void wait(void* display, std::optional<std::chrono::nanoseconds> timeout) override {
    auto* other = static_cast<Display*>(display);
    if (XEventsQueued(dpy_, QueuedAfterFlush) > 0) return;
    if (other && XEventsQueued(other, QueuedAfterFlush) > 0) return;
    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {ConnectionNumber(dpy_), POLLIN, 0},
                     {other ? ConnectionNumber(other) : -1, POLLIN, 0}};
    int ms = -1;
    if (timeout) {
      auto t = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
      ms = int(std::clamp<long long>(t, 0, 1 << 30));
    }
    ::poll(fds, other ? 3 : 2, ms);
    uint64_t n;
    if (fds[0].revents & POLLIN) [[maybe_unused]] auto r = ::read(wake_fd_, &n, sizeof n);
  }

  void wake() override {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
  }

  std::optional<Clock::time_point> deadline() const override {
    std::optional<Clock::time_point> d = retry_at_;
    for (auto& [window, w] : windows_)
      for (auto t : {w.tracker.deadline(), w.unfocus_at})
        if (t && (!d || *t < *d)) d = t;
    return d;
  }

 private:
  static constexpr std::chrono::milliseconds kUnfocusAfter{150};

  struct Win {
    XIC ic = nullptr;
    bool focused = false;
    // Whether Xlib holds the context focused, and when it is to let go
    // (see set_focus).
    bool ic_focused = false;
    std::optional<Clock::time_point> unfocus_at;
    std::optional<XPoint> caret;
    CompositionTracker tracker;
    // Keys whose press the server took: their releases stay away too.
    std::set<unsigned> withheld;
    // Keys down as the application saw them, for repeats.
    std::set<unsigned> down;
    // Modifier presses handed on at first sight (the server may keep them);
    // a copy it gives back is not a second press.
    std::vector<std::pair<unsigned, unsigned long>> modifiers_sent;
  };

  static void on_destroy(XIM, XPointer self, XPointer) {
    auto* me = reinterpret_cast<X11InputMethod*>(self);
    // The server's connection is gone and its contexts with it: nothing of
    // them may be used, not even to free them.
    me->im_ = nullptr;
    me->server_ = false;
    for (auto& [window, w] : me->windows_) {
      w.ic = nullptr;
      w.ic_focused = false;
      w.unfocus_at.reset();
    }
    me->lost_ = true;
  }

  static void on_instantiate(Display*, XPointer self, XPointer) {
    log_to(Level::Trace, kTraceTarget, "输入法服务出现");
    reinterpret_cast<X11InputMethod*>(self)->appeared_ = true;
  }

  void rearm() {
    XUnregisterIMInstantiateCallback(dpy_, nullptr, nullptr, nullptr, &X11InputMethod::on_instantiate,
                                     reinterpret_cast<XPointer>(this));
    XRegisterIMInstantiateCallback(dpy_, nullptr, nullptr, nullptr, &X11InputMethod::on_instantiate,
                                   reinterpret_cast<XPointer>(this));
  }

  void on_lost() {
    lost_ = false;
    rearm();
    log_to(Level::Warn, kTarget, "输入法服务断开:暂用本地输入法,服务再现时自动重连");
    for (auto& [window, w] : windows_)
      if (w.tracker.reset()) composing(window, false);
    for (auto& [window, w] : windows_) w.withheld.clear();
    if (!im_) open_local();
    remake_contexts();
  }

  void on_appeared() {
    appeared_ = false;
    if (server_) return;
    XIM local = im_;
    im_ = nullptr;
    if (!open_server()) {
      im_ = local;
      // A server being replaced announces itself before the new one
      // answers, and the announcement is made once per registration: ask
      // again for the next one, and try again shortly in case it came
      // already.
      rearm();
      if (++retries_ <= kRetries) {
        retry_at_ = Clock::now() + kRetryEvery;
      } else {
        log_to(Level::Warn, kTarget, "输入法服务出现,但连接失败:仍用本地输入法");
        retries_ = 0;
      }
      return;
    }
    retries_ = 0;
    retry_at_.reset();
    // The local contexts go with their input method.
    for (auto& [window, w] : windows_) {
      if (w.ic) XDestroyIC(w.ic);
      w.ic = nullptr;
      w.ic_focused = false;
    }
    if (local) XCloseIM(local);
    remake_contexts();
  }

  bool open_server() {
    XSetLocaleModifiers(modifiers_.c_str());
    XIM im = XOpenIM(dpy_, nullptr, nullptr, nullptr);
    if (!im) return false;
    if (!choose_style(im)) {
      XCloseIM(im);
      return false;
    }
    XIMCallback destroyed{reinterpret_cast<XPointer>(this), &X11InputMethod::on_destroy};
    XSetIMValues(im, XNDestroyCallback, &destroyed, nullptr);
    im_ = im;
    server_ = true;
    log_to(Level::Info, kTarget, "输入法服务已连接({})", modifiers_.empty() ? "默认" : modifiers_);
    return true;
  }

  bool open_local() {
    XSetLocaleModifiers("@im=none");
    XIM im = XOpenIM(dpy_, nullptr, nullptr, nullptr);
    XSetLocaleModifiers(modifiers_.c_str());
    if (!im) return false;
    if (!choose_style(im)) {
      XCloseIM(im);
      return false;
    }
    im_ = im;
    server_ = false;
    return true;
  }

  // The server draws the text being composed in a window of its own: the
  // windows draw no preedit and no status.
  bool choose_style(XIM im) {
    XIMStyles* styles = nullptr;
    if (XGetIMValues(im, XNQueryInputStyle, &styles, nullptr) != nullptr || !styles) return false;
    style_ = 0;
    for (XIMStyle want : {XIMStyle(XIMPreeditNothing | XIMStatusNothing), XIMStyle(XIMPreeditNothing | XIMStatusNone),
                          XIMStyle(XIMPreeditNone | XIMStatusNone)}) {
      for (unsigned short i = 0; i < styles->count_styles && !style_; ++i)
        if (styles->supported_styles[i] == want) style_ = want;
      if (style_) break;
    }
    XFree(styles);
    return style_ != 0;
  }

  void remake_contexts() {
    for (auto& [window, w] : windows_) make_context(window, w);
    XFlush(dpy_);
  }

  void drop_contexts(bool destroy) {
    for (auto& [window, w] : windows_) {
      if (w.ic && destroy) XDestroyIC(w.ic);
      w.ic = nullptr;
    }
  }

  void make_context(unsigned long window, Win& w) {
    long filter = 0;
    if (im_ && !w.ic) {
      XPoint spot = w.caret.value_or(XPoint{0, 0});
      XVaNestedList pre = XVaCreateNestedList(0, XNSpotLocation, &spot, nullptr);
      w.ic = XCreateIC(im_, XNInputStyle, style_, XNClientWindow, Window(window), XNFocusWindow, Window(window),
                       XNPreeditAttributes, pre, nullptr);
      XFree(pre);
      if (!w.ic)
        w.ic = XCreateIC(im_, XNInputStyle, style_, XNClientWindow, Window(window), XNFocusWindow, Window(window),
                         nullptr);
      if (!w.ic) log_to(Level::Warn, kTarget, "输入上下文创建失败:窗口 {:#x} 以无输入法方式接收按键", window);
    }
    if (w.ic) XGetICValues(w.ic, XNFilterEvents, &filter, nullptr);
    XSelectInput(dpy_, Window(window), KeyPressMask | KeyReleaseMask | FocusChangeMask | filter);
    w.ic_focused = false;
    w.unfocus_at.reset();
    if (w.ic && w.focused) {
      XSetICFocus(w.ic);
      w.ic_focused = true;
    }
  }

  void send_caret(Win& w) {
    XPoint spot = *w.caret;
    XVaNestedList pre = XVaCreateNestedList(0, XNSpotLocation, &spot, nullptr);
    XSetICValues(w.ic, XNPreeditAttributes, pre, nullptr);
    XFree(pre);
  }

  // The server answers the keys it was sent after the window has lost the
  // keyboard too (the release of the Escape that hid it): a key it gives
  // back is let through by the input context's filter, which Xlib takes
  // off at XUnsetICFocus. An answer that finds no filter leaves Xlib
  // believing the next key is that answer, and the first key typed after
  // the next showing would go past the server. So the context keeps its
  // focus a moment longer, for the answers still on their way.
  void set_focus(unsigned long window, Win& w, bool focused) {
    if (w.focused == focused) return;
    w.focused = focused;
    if (focused) {
      w.unfocus_at.reset();
      if (w.ic && !w.ic_focused) XSetICFocus(w.ic);
      w.ic_focused = w.ic != nullptr;
    } else if (w.ic_focused) {
      w.unfocus_at = Clock::now() + kUnfocusAfter;
    }
    if (!focused) {
      if (w.tracker.reset()) composing(window, false);
      w.down.clear();
      w.modifiers_sent.clear();
    }
  }

  void composing(unsigned long window, bool on) {
    if (listener_.composing) listener_.composing(window, on);
  }

  void key(unsigned long window, const XKeyEvent& e, bool press, bool repeat) {
    KeyReport r{window, e.keycode, e.state, press, repeat};
    r.ctrl = (e.state & ControlMask) != 0;
    r.shift = (e.state & ShiftMask) != 0;
    r.alt = (e.state & Mod1Mask) != 0;
    r.super = (e.state & Mod4Mask) != 0;
    if (listener_.key) listener_.key(r);
  }

  void text(unsigned long window, Win& w, XKeyEvent& e) {
    char small[64];
    std::vector<char> big;
    char* buf = small;
    int n = 0;
    if (w.ic) {
      int status = 0;
      n = Xutf8LookupString(w.ic, &e, buf, int(sizeof small) - 1, nullptr, &status);
      if (status == XBufferOverflow) {
        big.resize(size_t(n) + 1);
        buf = big.data();
        n = Xutf8LookupString(w.ic, &e, buf, n, nullptr, &status);
      }
      if (status != XLookupChars && status != XLookupBoth) n = 0;
    } else {
      // Latin-1 from the plain lookup: without any input method the
      // locale's text conversion is not at hand.
      n = XLookupString(&e, buf, int(sizeof small) - 1, nullptr, nullptr);
      std::string utf8;
      for (int i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(buf[i]);
        if (c < 0x80) utf8 += char(c);
        else utf8 += char(0xC0 | (c >> 6)), utf8 += char(0x80 | (c & 0x3F));
      }
      for (char32_t c : code_points(utf8.data(), utf8.size()))
        if (listener_.text) listener_.text(window, c);
      return;
    }
    if (n <= 0) return;
    for (char32_t c : code_points(buf, size_t(n)))
      if (listener_.text) listener_.text(window, c);
  }

  void on_press(XKeyEvent& e, bool filtered) {
    auto it = windows_.find(e.window);
    if (it == windows_.end()) return;
    unsigned long window = it->first;
    Win& w = it->second;
    if (e.keycode == 0) {
      // Committed text.
      if (filtered) return;
      if (w.tracker.committed()) composing(window, false);
      if (listener_.commit) listener_.commit(window);
      text(window, w, e);
      return;
    }
    if (is_modifier(e)) {
      auto sig = std::pair{e.keycode, e.time};
      auto& sent = w.modifiers_sent;
      if (std::find(sent.begin(), sent.end(), sig) != sent.end()) {
        if (!filtered) std::erase(sent, sig);
        return;
      }
      if (filtered) sent.push_back(sig);
      if (sent.size() > 16) sent.erase(sent.begin());
      key(window, e, true, w.down.contains(e.keycode));
      w.down.insert(e.keycode);
      return;
    }
    if (filtered) {
      w.tracker.taken(e.keycode, e.time, Clock::now());
      w.withheld.insert(e.keycode);
      return;
    }
    if (w.tracker.reached(e.keycode, e.time)) composing(window, false);
    w.withheld.erase(e.keycode);
    key(window, e, true, w.down.contains(e.keycode));
    w.down.insert(e.keycode);
    text(window, w, e);
  }

  void on_release(XKeyEvent& e, bool filtered) {
    // The copy the server gives back keeps the order of the presses; the
    // one it was sent may come before the press it follows.
    if (filtered) return;
    auto it = windows_.find(e.window);
    if (it == windows_.end()) return;
    Win& w = it->second;
    if (w.withheld.erase(e.keycode) > 0) return;
    w.down.erase(e.keycode);
    key(it->first, e, false, false);
  }

  Display* dpy_;
  Listener listener_;
  std::string modifiers_;
  int wake_fd_;
  XIM im_ = nullptr;
  XIMStyle style_ = 0;
  bool server_ = false;
  bool lost_ = false, appeared_ = false;
  static constexpr int kRetries = 20;
  static constexpr std::chrono::milliseconds kRetryEvery{500};
  int retries_ = 0;
  std::optional<Clock::time_point> retry_at_;
  std::map<unsigned long, Win> windows_;
};

}  // namespace

std::unique_ptr<InputMethod> InputMethod::open(Listener listener, std::string* error) {
  // Text in and out of the input method follows the locale's character
  // type; "C" has no room for what a Chinese input method commits.
  const char* ctype = std::setlocale(LC_CTYPE, nullptr);
  if (!ctype || std::strcmp(ctype, "C") == 0 || std::strcmp(ctype, "POSIX") == 0) {
    if (!std::setlocale(LC_CTYPE, "") || std::strcmp(std::setlocale(LC_CTYPE, nullptr), "C") == 0)
      std::setlocale(LC_CTYPE, "C.UTF-8");
  }
  if (!XSupportsLocale()) {
    *error = "Xlib 不支持当前区域设置";
    return nullptr;
  }
  const char* mods = XSetLocaleModifiers("");
  std::string modifiers = mods ? mods : "";
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    *error = "无法连接显示";
    return nullptr;
  }
  fcntl(ConnectionNumber(dpy), F_SETFD, FD_CLOEXEC);
  auto im = std::make_unique<X11InputMethod>(dpy, std::move(listener), modifiers);
  if (!im->start(error)) return nullptr;
  return im;
}

namespace {
InputMethod* g_current = nullptr;
}  // namespace

void set_current(InputMethod* im) { g_current = im; }

void will_focus(unsigned long window) {
  if (g_current && window) g_current->focus(window, true);
}

void stop_reading_keys(void* display, unsigned long window) {
  auto* dpy = static_cast<Display*>(display);
  XWindowAttributes attrs;
  if (!dpy || !XGetWindowAttributes(dpy, Window(window), &attrs)) return;
  XSelectInput(dpy, Window(window), attrs.your_event_mask & ~(KeyPressMask | KeyReleaseMask));
  XFlush(dpy);
}

}  // namespace tovalo_app::platform::ime
