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
//
// A server that stops answering (stopped, or stuck) would keep every key.
// Whether it still runs is asked the way X clients ask each other: a
// conversion of the selection it owns as an input-method server, which it
// answers from its event loop. A key goes to the server only once it has
// answered the question asked after the last key it was given (see
// holds_keys). Silent for kAnswerBound while a question waits (longer when
// it has lately been slow or is new: see bound), the keys it was sent and
// the composition it was making are the windows' own, read as without an
// input method, and so are later ones until it answers again; it is then
// told to forget them (make_due_calls). The calls that wait for the server's
// reply (connecting, making, changing or freeing an input context) are made
// only once it has just answered, so a silent server never holds up the
// windows; the keys that the server must see after such a call (a context
// focused, the caret placed) wait with it.
//
// Xlib marks each answer it puts in the queue with one flag that the next
// key through a filter clears, and keeps committed texts newest first: the
// answers are read as soon as they come, before any key that waited, and a
// key the flag let through unread goes to the filter again (filter_again);
// the texts are read all at once, oldest first (commits).
#include "app/platform/input_method.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "app/logger/logger.h"

// Xlib's headers define Status as a macro, which would hide util::Status.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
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
    // A connection still being made is closed by its thread when it ends.
    if (opening_) give_up(*opening_);
    // Freeing the contexts and closing wait for a server's reply: one that
    // does not answer learns of the end when the connection closes.
    if (may_wait()) {
      drop_contexts(true);
      if (im_) XCloseIM(im_);
    }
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
    watch_announcements();
    // Connecting waits for the server's replies: a server that is there is
    // taken once it has answered a question (see probe), the windows
    // reading their keys with the local input method until then.
    bool there = probe();
    if (!open_local()) {
      *error = "没有可用的输入法(本地输入法也无法打开)";
      return false;
    }
    if (there) {
      retry_at_ = Clock::now() + kRetryEvery;
    } else {
      log_to(Level::Info, kTarget, "输入法服务未运行({}):暂用本地输入法,服务出现时自动连接",
             modifiers_.empty() ? "默认" : modifiers_);
    }
    return true;
  }

  int fd() const override { return ConnectionNumber(dpy_); }
  bool server() const override { return server_; }

  void attach(unsigned long window) override {
    Win& w = windows_[window];
    make_context(window, w, false);
    XFlush(dpy_);
  }

  void detach(unsigned long window) override {
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    // Freeing a context waits for the server's reply: one that is not known
    // to answer keeps it until the connection goes.
    if (it->second.ic && may_wait()) XDestroyIC(it->second.ic);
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
    if (!w.ic) return;
    // Telling the server waits for its reply: once it has just answered.
    if (server_ && ask()) {
      w.caret_due = true;
      return;
    }
    send_caret(w);
    XFlush(dpy_);
  }

  void pump() override {
    // The server gives back the next key once it has the reply to the
    // last one it gave back, which goes out as that one is read here: a
    // burst of keys comes back a key per pass. While answers come quickly,
    // they are read in this pass rather than one frame apart.
    auto until = Clock::now() + kBurst;
    while (drain() && waiting() && Clock::now() < until) {
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      if (::poll(&p, 1, 2) <= 0) break;
    }
    auto now = Clock::now();
    if (opening_) finish_open(now);
    if (ending_ && ending_->ended()) ending_.reset();
    if (lost_) on_lost();
    if (retry_at_ && now >= *retry_at_) {
      retry_at_.reset();
      appeared_ = true;
    }
    if (appeared_) on_appeared();
    if (server_ && !stalled_ && ping_sent_ && now - silent_since() >= bound()) on_stall(now - silent_since());
    if (server_ && !stalled_ && !ping_sent_ && next_ping_at_ && now >= *next_ping_at_) {
      next_ping_at_.reset();
      if (waiting()) ping();
    }
    for (auto& [window, w] : windows_) {
      if (w.unfocus_at && now >= *w.unfocus_at) {
        w.unfocus_at.reset();
        want_ic_focus(w, false);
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
    if (opening_) d = d ? std::min(*d, opening_since_ + kOpenBound) : opening_since_ + kOpenBound;
    auto earliest = [&](std::optional<Clock::time_point> t) {
      if (t && (!d || *t < *d)) d = t;
    };
    if (server_ && !stalled_ && ping_sent_) earliest(silent_since() + bound());
    if (server_ && !stalled_ && !ping_sent_ && waiting()) earliest(next_ping_at_);
    for (auto& [window, w] : windows_) earliest(w.unfocus_at);
    return d;
  }

 private:
  static constexpr std::chrono::milliseconds kUnfocusAfter{150};
  // How long the server may stay silent while a question of ours waits
  // (one goes with every key it is sent) before the keys are taken as
  // without an input method; at most kLongestBound for a server that has
  // been slow lately (see bound).
  static constexpr std::chrono::milliseconds kAnswerBound{300};
  static constexpr std::chrono::milliseconds kLongestBound{1500};
  // How many of the server's last answers tell how slow it has been.
  static constexpr size_t kAnswersKept = 16;
  // While keys wait with the server answering, how often it is asked again
  // whether it still runs.
  static constexpr std::chrono::milliseconds kAskAgain{150};
  // How long one pass keeps reading answers that come quickly.
  static constexpr std::chrono::milliseconds kBurst{8};

  struct Win {
    XIC ic = nullptr;
    // An input context is due once the server has answered (see
    // make_context).
    bool ic_due = false;
    bool focused = false;
    // Whether Xlib holds the context focused, whether it is to, and when it
    // is to let go (see set_focus); `focus_due`: the change waits for the
    // server to answer.
    bool ic_focused = false, ic_focus_wanted = false, focus_due = false;
    std::optional<Clock::time_point> unfocus_at;
    std::optional<XPoint> caret;
    // The caret moved and the server has not been told yet; whether it has
    // been told since the window took the keyboard.
    bool caret_due = false, caret_told = false;
    // Keys the server was sent went on without its answer: they are taken
    // back from it once it runs again (see make_due_calls), and what it
    // commits until then is dropped (`drop_commits`).
    bool reset_due = false, drop_commits = false;
    CompositionTracker tracker;
    // The key events the server was sent and has not answered, by the
    // tracker's ids: handed on as they are if it never does.
    std::deque<std::pair<uint64_t, XKeyEvent>> sent;
    // Keys down as the application saw them, for repeats; a release of a
    // key whose press it did not see (the server kept it) stays away too.
    std::set<unsigned> down;
    // Keys that came while the context's focus (or the context) waited for
    // the server: Xlib sends the server only the keys of a focused context,
    // so they wait for it too (see holds_keys).
    std::deque<XEvent> held;
  };

  static void on_destroy(XIM, XPointer self, XPointer) {
    auto* me = reinterpret_cast<X11InputMethod*>(self);
    // The server's connection is gone and its contexts with it: nothing of
    // them may be used, not even to free them.
    me->im_ = nullptr;
    me->server_ = false;
    for (auto& [window, w] : me->windows_) {
      w.ic = nullptr;
      w.ic_due = w.focus_due = w.caret_due = w.reset_due = w.drop_commits = false;
      w.ic_focused = false;
      w.unfocus_at.reset();
    }
    me->lost_ = true;
  }

  // Servers announce themselves in the root window's XIM_SERVERS. Xlib's
  // own announcement callback connects to the server to see whether it
  // answers, on the calling thread with no bound; the property is watched
  // here instead, and connections are made off this thread (start_open).
  void watch_announcements() {
    xim_servers_ = XInternAtom(dpy_, "XIM_SERVERS", False);
    XSelectInput(dpy_, DefaultRootWindow(dpy_), PropertyChangeMask);
  }

  void on_lost() {
    lost_ = false;
    // The announcement of the server that replaces it may come before the
    // callback is armed again, or find it not yet answering, and is made
    // only once: it is also looked for, every kRetryEvery for a while.
    lost_at_ = Clock::now();
    retry_at_ = *lost_at_ + kRetryEvery;
    log_to(Level::Warn, kTarget, "输入法服务断开:暂用本地输入法,服务再现时自动重连");
    // What it was sent and never answered is the windows' own.
    hand_on_unanswered();
    forget_server();
    if (!im_) open_local();
    remake_contexts();
  }

  void forget_server() {
    probing_ = probe_answered_ = false;
    answer_times_.clear();
    ping_sent_.reset();
    next_ping_at_.reset();
    stalled_ = false;
  }

  void on_appeared() {
    appeared_ = false;
    if (server_) return;
    // Not before it answers: one that is starting (or stopped, or being
    // replaced and on its way out) would hold up the windows for as long.
    // Asked again at each retry, of whichever server owns the name then.
    if (!std::exchange(probe_answered_, false)) {
      if (probe()) {
        retry_at_ = Clock::now() + kRetryEvery;
        return;
      }
      // Nobody serves the name of the one that went away (yet): there is
      // nothing to connect to.
      if (lost_at_) {
        if (Clock::now() - *lost_at_ < kLookAfterLoss) retry_at_ = Clock::now() + kRetryEvery;
        return;
      }
    }
    if (opening_) return;
    // A try given up that is still blocked is waited out: one try at a
    // time, or a server that never lets us in would have a thread and a
    // display connection from us for every try.
    if (ending_) {
      retry_at_ = Clock::now() + kRetryEvery;
      return;
    }
    if (!start_open()) failed_open();
  }

  void failed_open() {
    if (++retries_ <= kRetries) {
      // A server being replaced announces itself before the new one
      // answers: try again shortly.
      retry_at_ = Clock::now() + kRetryEvery;
    } else {
      log_to(Level::Warn, kTarget, "输入法服务出现,但连接失败:仍用本地输入法");
      retries_ = 0;
    }
  }

  // Connecting waits for the server's replies with no bound, and a server
  // that answered the question before may leave the connection unanswered
  // (one starting or being replaced, beside a heavy load): it is made on
  // a display connection and a thread of its own, the windows reading
  // their keys with the local input method meanwhile. Taken over by
  // finish_open once made; one not made within kOpenBound is given up
  // (its thread closes it once its wait ends, which give_up brings about)
  // and tried again after.
  struct Opening {
    std::mutex mu;
    bool done = false, abandoned = false;
    Display* dpy = nullptr;
    XIM im = nullptr;
    // A window of the try's own connection (see give_up).
    Window own = None;
    bool ended() {
      std::lock_guard lock(mu);
      return done;
    }
  };

  // A connection is made in two steps: the transport's, the server naming
  // the window it talks through in an _XIM_XCONNECT message to the try's
  // connection, then the protocol's. A server that never names one leaves
  // the try waiting for that message with no bound. Given up, the try is
  // sent one that names a window of its own: it greets itself, takes its
  // own greeting for a refusal and ends, closing what it holds. (A try a
  // server left waiting later on is waited out.)
  void give_up(Opening& op) {
    {
      std::lock_guard lock(op.mu);
      op.abandoned = true;
      if (op.done) {
        // Made just now: nobody takes it.
        if (op.im) XCloseIM(op.im);
        if (op.dpy) XCloseDisplay(op.dpy);
        op.im = nullptr;
        op.dpy = nullptr;
        return;
      }
    }
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = op.own;
    ev.xclient.message_type = XInternAtom(dpy_, "_XIM_XCONNECT", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(op.own);
    XSendEvent(dpy_, op.own, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

  bool start_open() {
    Display* d = XOpenDisplay(DisplayString(dpy_));
    if (!d) return false;
    fcntl(ConnectionNumber(d), F_SETFD, FD_CLOEXEC);
    const int wake = ::fcntl(wake_fd_, F_DUPFD_CLOEXEC, 0);
    if (wake < 0) {
      XCloseDisplay(d);
      return false;
    }
    XSetLocaleModifiers(modifiers_.c_str());
    auto op = std::make_shared<Opening>();
    op->dpy = d;
    XSetWindowAttributes own{};
    op->own = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0, &own);
    XFlush(d);
    try {
      std::thread([op, wake] {
        try {
          XIM im = XOpenIM(op->dpy, nullptr, nullptr, nullptr);
          std::lock_guard lock(op->mu);
          op->done = true;
          if (op->abandoned) {
            if (im) XCloseIM(im);
            XCloseDisplay(op->dpy);
            op->dpy = nullptr;
          } else {
            op->im = im;
          }
        } catch (...) {
          log_to(Level::Error, kTarget, "输入法服务连接线程异常");
        }
        uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wake, &one, sizeof one);
        ::close(wake);
      }).detach();
    } catch (const std::exception& e) {
      log_to(Level::Warn, kTarget, "输入法服务连接线程无法启动: {}", e.what());
      ::close(wake);
      XCloseDisplay(d);
      return false;
    }
    opening_ = std::move(op);
    opening_since_ = Clock::now();
    return true;
  }

  void finish_open(Clock::time_point now) {
    std::unique_lock lock(opening_->mu);
    if (!opening_->done) {
      if (now - opening_since_ < kOpenBound) return;
      lock.unlock();
      give_up(*opening_);
      ending_ = std::move(opening_);
      log_to(Level::Warn, kTarget, "输入法服务 {}ms 未应答连接:仍用本地输入法,稍后重试",
             std::chrono::duration_cast<std::chrono::milliseconds>(kOpenBound).count());
      failed_open();
      return;
    }
    Display* d = opening_->dpy;
    XIM im = opening_->im;
    Window own = opening_->own;
    lock.unlock();
    opening_.reset();
    if (im && !choose_style(im)) {
      XCloseIM(im);
      im = nullptr;
    }
    if (!im) {
      XCloseDisplay(d);
      failed_open();
      return;
    }
    retries_ = 0;
    retry_at_.reset();
    lost_at_.reset();
    forget_server();
    XDestroyWindow(d, own);
    take_connection(d);
    XIMCallback destroyed{reinterpret_cast<XPointer>(this), &X11InputMethod::on_destroy};
    XSetIMValues(im, XNDestroyCallback, &destroyed, nullptr);
    im_ = im;
    server_ = true;
    find_server_selection();
    log_to(Level::Info, kTarget, "输入法服务已连接({})", modifiers_.empty() ? "默认" : modifiers_);
    // It has just answered: its contexts can be made now.
    remake_contexts(true);
  }

  // Moves to the connection the server was reached on: the local input
  // method's contexts go with it, and the old connection (its windows,
  // its selections of the windows' keys) is closed. Keys still held were
  // read on it and now name the new one.
  void take_connection(Display* d) {
    for (auto& [window, w] : windows_) {
      if (w.ic) XDestroyIC(w.ic);
      w.ic = nullptr;
      w.ic_focused = false;
      for (XEvent& ev : w.held) ev.xany.display = d;
      for (auto& [id, e] : w.sent) e.display = d;
    }
    if (im_) XCloseIM(im_);
    im_ = nullptr;
    XCloseDisplay(dpy_);
    dpy_ = d;
    ping_window_ = None;
    XkbSetDetectableAutoRepeat(dpy_, True, nullptr);
    watch_announcements();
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

  void remake_contexts(bool answered = false) {
    for (auto& [window, w] : windows_) make_context(window, w, answered);
    XFlush(dpy_);
  }

  void drop_contexts(bool destroy) {
    for (auto& [window, w] : windows_) {
      if (w.ic && destroy) XDestroyIC(w.ic);
      w.ic = nullptr;
    }
  }

  // Making a context waits for the server's reply: with a server, only
  // once it has just answered (`answered`); until then the window reads
  // its keys without an input method.
  void make_context(unsigned long window, Win& w, bool answered) {
    long filter = 0;
    w.ic_due = false;
    if (im_ && !w.ic && server_ && !answered && ask()) {
      w.ic_due = true;
    } else if (im_ && !w.ic) {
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
    w.ic_focused = w.focus_due = false;
    w.unfocus_at.reset();
    w.ic_focus_wanted = w.focused;
    // Made just now, so the server answers.
    if (w.ic && w.focused) set_ic_focus(w);
  }

  void send_caret(Win& w) {
    w.caret_due = false;
    w.caret_told = true;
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
      w.caret_told = false;
      want_ic_focus(w, true);
    } else if (w.ic_focus_wanted) {
      w.unfocus_at = Clock::now() + kUnfocusAfter;
    }
    if (!focused) {
      // Typed while it had the keyboard: the window's, as typed.
      hand_on_held(w);
      if (w.tracker.reset()) composing(window, false);
      w.sent.clear();
      w.down.clear();
    }
  }

  // Whether the window's keys wait: it has the keyboard, and the context
  // that is to compose them is not made or not focused yet, or the server
  // has not been told where the caret is since the window took the
  // keyboard, because it is being asked whether it answers. A key read now
  // would go past the server (Xlib lets through the keys of an unfocused
  // context) and be typed as a plain letter in the middle of a
  // composition, or begin a composition whose candidates the server shows
  // wherever the caret was before. The caret's later moves, a letter's
  // width at a time while it types, do not hold the keys up: the server
  // hears of each a moment later.
  //
  // Nor does a key go to a server in doubt: one that has not yet answered
  // the question asked after the last key it was given, or that has keys
  // to be taken back (reset_due). A key a server has been given is its
  // own, and one that turns out too slow can only be taken back once it
  // has done with every key it has: it takes them in order, but a key
  // given to it while it waits for our word that we have read one it gave
  // back waits with it, and would be done after it has been told to
  // forget them (as fcitx5 does).
  bool holds_keys(const Win& w) const {
    return server_ && !stalled_ && w.focused &&
           (w.ic_due || (w.focus_due && w.ic_focus_wanted) || (w.caret_due && !w.caret_told) || ping_sent_ ||
            w.reset_due);
  }

  // Typed as without an input method.
  void hand_on_held(Win& w) {
    auto held = std::exchange(w.held, {});
    for (XEvent& ev : held) {
      if (ev.type == KeyPress) on_press(ev.xkey, false);
      else on_release(ev.xkey, false);
    }
  }

  // A context's focus goes to the server and waits for its reply (Xlib
  // asks it something first, to keep the order of what both sides said):
  // with a server, once it has just answered.
  void want_ic_focus(Win& w, bool on) {
    w.ic_focus_wanted = on;
    w.focus_due = false;
    if (!w.ic || w.ic_focused == on) return;
    if (server_ && ask()) {
      w.focus_due = true;
      return;
    }
    set_ic_focus(w);
  }

  void set_ic_focus(Win& w) {
    w.focus_due = false;
    if (!w.ic || w.ic_focused == w.ic_focus_wanted) return;
    if (w.ic_focus_wanted) XSetICFocus(w.ic);
    else XUnsetICFocus(w.ic);
    w.ic_focused = w.ic_focus_wanted;
    XFlush(dpy_);
  }

  // Whether a call that waits for the server's reply may be made now: no
  // server, or one that answered the last question and is not known to be
  // silent.
  bool may_wait() const { return !server_ || (!stalled_ && !ping_sent_); }

  void composing(unsigned long window, bool on) {
    if (listener_.composing) listener_.composing(window, on);
  }

  static KeyReport report(unsigned long window, const XKeyEvent& e, bool press, bool repeat) {
    KeyReport r{window, e.keycode, e.state, press, repeat};
    r.ctrl = (e.state & ControlMask) != 0;
    r.shift = (e.state & ShiftMask) != 0;
    r.alt = (e.state & Mod1Mask) != 0;
    r.super = (e.state & Mod4Mask) != 0;
    return r;
  }

  void key(unsigned long window, const XKeyEvent& e, bool press, bool repeat) {
    if (listener_.key) listener_.key(report(window, e, press, repeat));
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

  // Every text the server has committed and the window not yet read,
  // oldest first. Xlib keeps them newest first and each lookup reads the
  // newest: two commits that came before the first was read (the server
  // answered during a call of ours that waited for it) would be typed
  // backwards, and the event that stands for one may be taken by the
  // filter. So all are read at the first.
  std::vector<std::string> commits(Win& w, XKeyEvent& e) {
    std::vector<std::string> out;
    if (!w.ic) return out;
    for (int i = 0; i < 64; ++i) {
      char small[256];
      int status = 0;
      int n = Xutf8LookupString(w.ic, &e, small, int(sizeof small) - 1, nullptr, &status);
      if (status == XBufferOverflow) {
        std::string big(size_t(n) + 1, '\0');
        n = Xutf8LookupString(w.ic, &e, big.data(), n, nullptr, &status);
        if (status == XLookupChars || status == XLookupBoth) out.push_back(big.substr(0, size_t(std::max(n, 0))));
        continue;
      }
      if (status == XLookupNone) break;
      if ((status == XLookupChars || status == XLookupBoth) && n > 0) out.emplace_back(small, size_t(n));
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  void on_press(XKeyEvent& e, bool filtered) {
    auto it = windows_.find(e.window);
    if (it == windows_.end()) return;
    unsigned long window = it->first;
    Win& w = it->second;
    if (e.keycode == 0) {
      // Committed text: only the server's commits come as keycode 0, also
      // one the filter took.
      auto texts = commits(w, e);
      if (texts.empty()) return;
      if (w.drop_commits) {
        log_to(Level::Trace, kTraceTarget, "输入法:丢弃停顿期间按键的迟到上屏({} 段)", texts.size());
        return;
      }
      w.sent.clear();
      if (w.tracker.committed()) composing(window, false);
      if (listener_.commit) listener_.commit(window);
      for (const std::string& t : texts)
        for (char32_t c : code_points(t.data(), t.size()))
          if (listener_.text) listener_.text(window, c);
      return;
    }
    bool modifier = is_modifier(e);
    if (filtered) {
      // A modifier goes on at once (the server may keep it for itself).
      sent_to_server(w, e, true, modifier);
      if (modifier) hand_on_press(window, w, e, true);
      return;
    }
    if (!answer(window, w, e, true, modifier)) return;
    hand_on_press(window, w, e, modifier);
  }

  void on_release(XKeyEvent& e, bool filtered) {
    auto it = windows_.find(e.window);
    if (it == windows_.end()) return;
    Win& w = it->second;
    // The copy the server gives back keeps the order of the presses; the
    // one it was sent may come before the press it follows.
    if (filtered) {
      sent_to_server(w, e, false, is_modifier(e));
      return;
    }
    if (!answer(it->first, w, e, false, is_modifier(e))) return;
    hand_on_release(it->first, w, e);
  }

  void hand_on_press(unsigned long window, Win& w, XKeyEvent& e, bool modifier) {
    key(window, e, true, w.down.contains(e.keycode));
    w.down.insert(e.keycode);
    if (!modifier) text(window, w, e);
  }

  void hand_on_release(unsigned long window, Win& w, XKeyEvent& e) {
    if (w.down.erase(e.keycode) == 0) return;
    key(window, e, false, false);
  }

  void sent_to_server(Win& w, const XKeyEvent& e, bool press, bool modifier) {
    uint64_t id = ++sent_id_;
    bool command = press && !modifier && (e.state & (ControlMask | Mod1Mask | Mod4Mask)) != 0;
    w.tracker.sent({id, press, modifier, e.keycode, e.time, press && modifier, command});
    w.sent.emplace_back(id, e);
    ping();
  }

  // An event that came through the filter: whether the window is to have
  // it (not when it was handed on before the server answered).
  bool answer(unsigned long window, Win& w, const XKeyEvent& e, bool press, bool modifier) {
    auto a = w.tracker.given_back(press, modifier, e.keycode, e.time);
    for (const auto& k : a.taken) {
      auto at = std::find_if(w.sent.begin(), w.sent.end(), [&](auto& s) { return s.first == k.id; });
      if (at == w.sent.end()) continue;
      log_to(Level::Trace, kTraceTarget, "输入法取走组合键:keycode={} state={:#x}", at->second.keycode, at->second.state);
      if (listener_.taken) listener_.taken(report(window, at->second, true, false));
    }
    auto oldest = w.tracker.oldest();
    while (!w.sent.empty() && (!oldest || w.sent.front().first < *oldest)) w.sent.pop_front();
    if (a.changed) composing(window, w.tracker.composing());
    return a.hand_on;
  }

  bool waiting() const {
    return std::any_of(windows_.begin(), windows_.end(), [](auto& kv) { return kv.second.tracker.waiting(); });
  }

  // Reads and handles every event that has arrived; whether the server
  // answered among them.
  bool drain() {
    bool answered = false;
    for (;;) {
      drain_queue(answered);
      // The calls that waited for an answer, once nothing read waits in
      // the queue (an answer Xlib put back there must be read first).
      if (calls_due_) {
        calls_due_ = false;
        make_due_calls();
        continue;
      }
      // A call that waits for the server's reply reads what else it sent
      // meanwhile, answers to keys among it: those are read before a key
      // that waited goes to the filter (see release_held).
      if (XPending(dpy_) > 0) continue;
      if (!release_held(answered)) break;
    }
    return answered;
  }

  void drain_queue(bool& answered) {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      bool key_event = ev.type == KeyPress || ev.type == KeyRelease;
      if (key_event && ev.xkey.keycode != 0) {
        // The server's answers never wait: Xlib takes the next key it
        // filters for the answer it has just put in the queue.
        auto it = windows_.find(ev.xany.window);
        if (it != windows_.end() && (holds_keys(it->second) || !it->second.held.empty()) &&
            !it->second.tracker.was_sent(ev.type == KeyPress, ev.xkey.keycode, ev.xkey.time)) {
          it->second.held.push_back(ev);
          continue;
        }
      }
      handle(ev, answered);
    }
  }

  void handle(XEvent& ev, bool& answered) {
    {
      bool key_event = ev.type == KeyPress || ev.type == KeyRelease;
      // While the server does not answer, keys go past it: it would keep
      // them too. What it gives back still goes through the filter, which
      // tells it we have read that (it gives back nothing more until then).
      auto win = windows_.find(ev.xany.window);
      bool past = stalled_ && key_event && win != windows_.end() &&
                  !win->second.tracker.was_sent(ev.type == KeyPress, ev.xkey.keycode, ev.xkey.time);
      bool filtered = !past && XFilterEvent(&ev, None) == True;
      if (key_event && !filtered && !past) filtered = filter_again(ev);
      if (key_event || ev.type == FocusIn || ev.type == FocusOut)
        log_to(Level::Trace, kTraceTarget, "输入法事件:type={} window={:#x} keycode={} mode={} 被输入法取走={}", ev.type,
               ev.xany.window, key_event ? ev.xkey.keycode : 0u,
               ev.type == FocusIn || ev.type == FocusOut ? ev.xfocus.mode : -1, filtered);
      if (filtered && !key_event && server_) {
        // The server's own messages: it runs.
        answered = true;
        server_answered();
      }
      switch (ev.type) {
        case PropertyNotify:
          if (ev.xproperty.atom == xim_servers_ && ev.xproperty.window == DefaultRootWindow(dpy_)) {
            log_to(Level::Trace, kTraceTarget, "输入法服务出现");
            appeared_ = true;
          }
          break;
        case KeyPress:
          if (!filtered && ev.xkey.keycode != 0 && windows_.contains(ev.xany.window)) answered = true;
          on_press(ev.xkey, filtered);
          break;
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
        case SelectionNotify:
          if (ev.xselection.requestor != ping_window_) break;
          if (probing_ && !server_ && is_answer(ev.xselection, transport_)) {
            // The server that announced itself answers: it is taken now.
            log_to(Level::Trace, kTraceTarget, "输入法服务应答连接前的询问");
            probing_ = false;
            probe_answered_ = true;
            appeared_ = true;
          } else if (ping_sent_ && is_answer(ev.xselection, locales_)) {
            answered = true;
            if (ping_sent_) {
              auto took = Clock::now() - *ping_sent_;
              log_to(Level::Trace, kTraceTarget, "输入法服务应答:{}ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
              if (!stalled_) {
                answer_times_.push_back(took);
                if (answer_times_.size() > kAnswersKept) answer_times_.pop_front();
              }
            }
            ping_sent_.reset();
            server_answered();
          }
          break;
        default: break;
      }
      // What the server's callbacks asked for is done outside them.
      if (lost_) on_lost();
      if (appeared_) on_appeared();
    }
  }

  // Xlib takes the next key that reaches a context's filter after an
  // answer of the server for that answer, and lets it through unread. An
  // answer that comes once its context has let go of the focus (the server
  // was slow, or ran again after a stall) finds no filter, and the mark it
  // leaves lets the next key typed go past the server, as a plain letter
  // in the middle of a composition. Such a key is one the server was never
  // sent: it is filtered once more. Whether the event went to the server.
  bool filter_again(XEvent& ev) {
    if (!server_ || ev.xkey.keycode == 0) return false;
    auto it = windows_.find(ev.xany.window);
    if (it == windows_.end()) {
      // Only the windows' keys are read here: this is an answer for a
      // window that has gone, and its context with it.
      answer_unread_ = true;
      return false;
    }
    if (!it->second.ic) return false;
    Win& w = it->second;
    bool answer = w.tracker.was_sent(ev.type == KeyPress, ev.xkey.keycode, ev.xkey.time);
    if (!w.ic_focused) {
      if (answer) answer_unread_ = true;
      return false;
    }
    // Through a focused context's filter: Xlib's mark is spent.
    if (!std::exchange(answer_unread_, false) || answer) return false;
    bool sent = XFilterEvent(&ev, None) == True;
    log_to(Level::Trace, kTraceTarget, "输入法:按键 keycode={} 被当作迟到的应答放过,重新交给输入法:{}", ev.xkey.keycode,
           sent);
    return sent;
  }

  // The keys that waited for a context's focus, once it has it (or the
  // server is known silent): through the server as if they came now. Each
  // goes only while Xlib's queue is empty: an answer of the server waiting
  // there would be taken for the key (see filter_again). Whether any went.
  bool release_held(bool& answered) {
    bool any = false;
    for (auto& [window, w] : windows_) {
      while (!w.held.empty() && !holds_keys(w) && XQLength(dpy_) == 0) {
        XEvent ev = w.held.front();
        w.held.pop_front();
        handle(ev, answered);
        any = true;
      }
    }
    return any;
  }

  // ---- whether the server runs ----

  // Whether the notice is the server's answer to the question waiting:
  // for its selection and the target asked, with the answer written where
  // we asked for it (the property named as the target, as Xlib asks and
  // servers answer). Any client may send this window any event, a notice
  // in the server's name among them (so does the server, as the protocol
  // has it; the display's own refusal names no property); what no other
  // client does by sending is write the server's answer. The answer is
  // read, and taken off the window for the next question.
  bool is_answer(const XSelectionEvent& e, Atom target) {
    const Atom property = target;
    if (e.selection != server_selection_ || e.target != target || e.property != property) return false;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool written = XGetWindowProperty(dpy_, ping_window_, property, 0, 1024, True, AnyPropertyType, &type, &format, &n,
                                      &after, &data) == Success &&
                   type != None && n > 0;
    if (data) XFree(data);
    return written;
  }

  // The selection a server owns while it serves, "@server=<name>": the
  // name the user's XMODIFIERS gives, else the first server announced.
  // Asks the server named by XMODIFIERS (or the first announced) whether
  // it answers, before connecting to it. False when none owns the name.
  bool probe() {
    find_server_selection();
    if (!server_selection_ || XGetSelectionOwner(dpy_, server_selection_) == None) return false;
    XConvertSelection(dpy_, server_selection_, transport_, transport_, ping_window_, CurrentTime);
    XFlush(dpy_);
    probing_ = true;
    return true;
  }

  void find_server_selection() {
    server_selection_ = None;
    std::string name;
    if (auto at = modifiers_.find("@im="); at != std::string::npos) {
      name = modifiers_.substr(at + 4);
      name = name.substr(0, name.find('@'));
    }
    if (!name.empty() && name != "none") {
      server_selection_ = XInternAtom(dpy_, ("@server=" + name).c_str(), False);
    } else {
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      Atom servers = XInternAtom(dpy_, "XIM_SERVERS", False);
      if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), servers, 0, 64, False, XA_ATOM, &type, &format, &n, &after,
                             &data) == Success &&
          data && format == 32 && n > 0)
        server_selection_ = reinterpret_cast<Atom*>(data)[0];
      if (data) XFree(data);
    }
    if (!ping_window_) {
      XSetWindowAttributes a{};
      ping_window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                                   CopyFromParent, 0, &a);
      locales_ = XInternAtom(dpy_, "LOCALES", False);
      transport_ = XInternAtom(dpy_, "TRANSPORT", False);
    }
  }

  // Asks the server whether it runs, one question at a time: true while
  // a question waits for its answer, false when there is no asking it (the
  // calls that wait for it are then made as they come).
  bool ask() {
    if (!server_ || !server_selection_) return false;
    if (ping_sent_) return true;
    if (XGetSelectionOwner(dpy_, server_selection_) == None) return false;
    XConvertSelection(dpy_, server_selection_, locales_, locales_, ping_window_, CurrentTime);
    XFlush(dpy_);
    ping_sent_ = Clock::now();
    return true;
  }
  void ping() { ask(); }

  // The server answered something: it runs. What waited for that is done
  // now, while it is known to answer.
  void server_answered() {
    heard_at_ = Clock::now();
    if (stalled_) {
      stalled_ = false;
      log_to(Level::Info, kTarget, "输入法服务恢复应答(停顿 {}ms):按键重新经由输入法",
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stalled_since_).count());
    }
    if (!server_) return;
    calls_due_ = true;
    // Keys still wait: it is asked again in a moment, in case it stops
    // with them.
    next_ping_at_ = Clock::now() + kAskAgain;
  }

  void make_due_calls() {
    if (!server_ || stalled_) return;
    bool asked = false;
    for (auto& [window, w] : windows_) {
      if (w.ic_due) make_context(window, w, true), asked = true;
      if (w.ic && w.reset_due) {
        // The keys went on as typed; the server, running again, composes
        // them too: that composition is dropped, not committed a second
        // time. It has done with all of them (no key went to it since),
        // so it drops them all; what it committed of them meanwhile, read
        // while we waited for its reply, goes with them.
        if (char* left = Xutf8ResetIC(w.ic)) XFree(left);
        drop_queued_commits(w);
        asked = true;
      }
      w.reset_due = w.drop_commits = false;
      if (w.focus_due) set_ic_focus(w), asked = true;
      if (w.ic && w.caret_due && w.caret) send_caret(w), asked = true;
    }
    if (asked) XFlush(dpy_);
  }

  // The texts the server committed that the window has not read: Xlib
  // hands them to the first lookup of a committed-text event, whichever.
  void drop_queued_commits(Win& w) {
    XKeyEvent e{};
    e.type = KeyPress;
    e.display = dpy_;
    auto texts = commits(w, e);
    if (!texts.empty()) log_to(Level::Trace, kTraceTarget, "输入法:丢弃停顿期间按键的迟到上屏({} 段)", texts.size());
  }

  // Since when the server has said nothing while a question waits.
  Clock::time_point silent_since() const { return ping_sent_ ? std::max(*ping_sent_, heard_at_) : heard_at_; }

  // A loaded machine leaves a running server without a processor for a
  // while, and it answers late but answers: one that has lately taken long
  // to answer is given three times its slowest answer, within kLongestBound,
  // before it counts as stuck. One that answered at once until it stopped
  // is given kAnswerBound. One we have heard little of since connecting
  // may be one still setting up, as fcitx5 loads its tables over its first
  // keys: slow, not stuck, it is given kLongestBound.
  Clock::duration bound() const {
    if (answer_times_.size() < kAnswersKept) return kLongestBound;
    Clock::duration slowest{};
    for (auto t : answer_times_) slowest = std::max(slowest, t);
    return std::clamp<Clock::duration>(3 * slowest, kAnswerBound, kLongestBound);
  }

  void on_stall(Clock::duration silent) {
    stalled_ = true;
    stalled_since_ = Clock::now() - silent;
    log_to(Level::Warn, kTarget, "输入法服务 {}ms 未应答(限 {}ms):按键按无输入法处理,直到它再应答",
           std::chrono::duration_cast<std::chrono::milliseconds>(silent).count(),
           std::chrono::duration_cast<std::chrono::milliseconds>(bound()).count());
    hand_on_unanswered();
  }

  // The keys the server was sent and did not answer go on as they were
  // typed, read as without an input method.
  void hand_on_unanswered() {
    for (auto& [window, w] : windows_) {
      // Those that waited for it came after the ones it was sent.
      auto held = std::exchange(w.held, {});
      bool changed = false;
      auto keys = w.tracker.stall(&changed);
      if (changed) composing(window, false);
      // The server holds what the window now has, or a composition the
      // window has been told is over: both are taken back from it.
      if ((!keys.empty() || changed) && server_ && w.ic) w.reset_due = w.drop_commits = true;
      for (const auto& k : keys) {
        auto at = std::find_if(w.sent.begin(), w.sent.end(), [&](auto& s) { return s.first == k.id; });
        if (at == w.sent.end()) continue;
        XKeyEvent e = at->second;
        if (k.press) hand_on_press(window, w, e, k.modifier);
        else hand_on_release(window, w, e);
        // A key of the composition was let go of long since: a window
        // that saw it go down and never up would hold it (and repeat it).
        if (k.composed) {
          XKeyEvent up = e;
          up.type = KeyRelease;
          hand_on_release(window, w, up);
        }
      }
      w.sent.clear();
      w.held = std::move(held);
      hand_on_held(w);
    }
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
  // How long after a server went away its successor is looked for.
  static constexpr std::chrono::seconds kLookAfterLoss{60};
  int retries_ = 0;
  std::optional<Clock::time_point> retry_at_, lost_at_;
  static constexpr std::chrono::seconds kOpenBound{5};
  std::shared_ptr<Opening> opening_;
  // The try given up, until its thread has ended.
  std::shared_ptr<Opening> ending_;
  Clock::time_point opening_since_{};
  Atom xim_servers_ = None;
  std::map<unsigned long, Win> windows_;
  uint64_t sent_id_ = 0;
  // Asking the server whether it runs (see ping).
  Atom server_selection_ = None, locales_ = None, transport_ = None;
  // A server that announced itself was asked whether it answers, and did.
  bool probing_ = false, probe_answered_ = false;
  Window ping_window_ = None;
  std::optional<Clock::time_point> ping_sent_, next_ping_at_;
  // When the server last said anything, and how long its last answers to
  // our questions took.
  Clock::time_point heard_at_{};
  std::deque<Clock::duration> answer_times_;
  bool stalled_ = false, calls_due_ = false;
  // An answer of the server found its context without the focus (see
  // filter_again).
  bool answer_unread_ = false;
  Clock::time_point stalled_since_;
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
