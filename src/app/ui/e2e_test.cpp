// The application end to end: a private X server with a window manager, a
// real daemon on a small tree, the real tovalo_app, keys typed by xdotool,
// and a stand-in `xdg-open` on PATH that records what it was asked to open.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/app/test_support.h"
#include "testing/proc.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

// Xlib for the test's own X clients (a prompt that takes the keyboard);
// its Status and Bool macros are harmless below.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include "testing/app/monitors.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}


int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// Output of a command, standard error discarded.
std::string capture(const std::string& cmd) { return tvltest::shell_output(cmd); }

template <typename F>
bool eventually(F&& f, std::chrono::milliseconds limit = 20s) {
  return tvltest::eventually(f, limit, 50ms);
}


class AppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"Xvfb", "openbox", "xdotool", "xprop", "xwininfo"})
      if (!tvltest::have_tool(t)) GTEST_SKIP() << t << " is not installed";
    home_ = std::make_unique<tvltest::TempDir>("app");
    const std::string& h = home_->path();
    for (auto d : {"/tree/docs", "/tree/报告", "/stub", "/cfg"}) fs::create_directories(h + d);
    for (auto f : {"/tree/docs/quarterly-report.pdf", "/tree/docs/quarterly-summary.txt", "/tree/报告/年度报告.pdf",
                   "/tree/docs/zebra-notes.md"})
      std::ofstream(h + f) << "x";
    opened_ = h + "/opened.txt";
    std::ofstream(h + "/stub/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_ << "'\n";
    fs::permissions(h + "/stub/xdg-open", fs::perms::owner_all);
    // A free display of our own, so a developer's desktop is never touched.
    ASSERT_TRUE(x_.start("1440x900x24")) << x_.xvfb->err();
    display_ = x_.name;
    wm_ = tvltest::spawn_on_path({"openbox", "--config-file", "/dev/null"}, env(), h + "/openbox.log");
    ASSERT_TRUE(eventually([&] { return capture(x("xprop -root _NET_SUPPORTING_WM_CHECK")).find("window id") != std::string::npos; }, 60s))
        << read_file(h + "/openbox.log");
    // The daemon on the tree.
    auto denv = env();
    denv.push_back("TVL_ROOTS=" + h + "/tree");
    ASSERT_EQ(wait_exit(tvltest::spawn_on_path({TOVALO_BIN, "start"}, denv), 10s), 0);
    ASSERT_TRUE(eventually([&] { return capture("HOME=" + h + " " TOVALO_BIN " status").find("就绪") != std::string::npos; }, 30s));
  }

  void TearDown() override {
    if (other_ > 0) kill(other_, SIGTERM), wait_exit(other_, 5s);
    if (app_ > 0) kill(app_, SIGTERM), wait_exit(app_, 5s);
    if (home_) capture("HOME=" + home_->path() + " " TOVALO_BIN " stop");
    if (wm_ > 0) kill(wm_, SIGTERM), wait_exit(wm_, 5s);
    if (x_.xvfb) kill(x_.xvfb->pid(), SIGTERM), x_.xvfb->wait(5s);
  }

  std::vector<std::string> base_env() {
    // The update check at start never leaves the machine: a closed port.
    return {"PATH=" + (home_ ? home_->path() + "/stub:" : std::string()) + std::getenv("PATH"), "HOME=" + home_->path(),
            "XDG_CONFIG_HOME=" + home_->path() + "/cfg", "DBUS_SESSION_BUS_ADDRESS=" + bus_,
            "TOVALLO_UPDATE_URL=" + update_url_};
  }
  std::vector<std::string> env() {
    auto e = base_env();
    e.push_back("DISPLAY=" + display_);
    return e;
  }
  std::string x(const std::string& cmd) { return "DISPLAY=" + display_ + " " + cmd; }
  std::string log() { return read_file(home_->path() + "/app.log"); }
  bool logged(const std::string& s) { return log().find(s) != std::string::npos; }
  size_t count(const std::string& s) {
    std::string l = log();
    size_t n = 0;
    for (size_t p = l.find(s); p != std::string::npos; p = l.find(s, p + 1)) n++;
    return n;
  }

  std::string data_dir() { return home_->path() + "/Library/Application Support/tovalo"; }
  // Starts the application and returns at once, for tests that act during
  // its start-up.
  void launch_app(const std::string& appearance = "light", const std::vector<std::string>& extra_env = {},
                  const std::string& exe = TOVALO_APP_BIN, const std::string& extra_settings = "") {
    auto e = env();
    e.push_back("TVL_APPEARANCE=" + appearance);
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    fs::create_directories(data_dir());
    // A binding openbox leaves alone (super is the Ctrl key here).
    std::ofstream(data_dir() + "/settings.toml") << "palette_hotkey = \"super+alt+KeyP\"\n" << extra_settings;
    app_ = tvltest::spawn_on_path({exe}, e, home_->path() + "/app.log");
  }
  // ...and waits until its palette window is made.
  void start_app(const std::string& appearance = "light", const std::vector<std::string>& extra_env = {},
                 const std::string& exe = TOVALO_APP_BIN, const std::string& extra_settings = "") {
    launch_app(appearance, extra_env, exe, extra_settings);
    ASSERT_TRUE(eventually([&] { return logged("悬浮条窗属性"); })) << log();
    // The shortcut works once its grab is in place.
    ASSERT_TRUE(eventually([&] { return logged("热键事件泵线程已启动"); })) << log();
  }

  std::string palette_window() {
    std::string id = capture(x("xdotool search --name '^palette$'"));
    return id.substr(0, id.find('\n'));
  }
  bool palette_mapped() {
    std::string w = palette_window();
    return !w.empty() && capture(x("xwininfo -id " + w)).find("IsViewable") != std::string::npos;
  }
  // Until the palette has the keyboard focus, keys go elsewhere.
  void wait_focused(size_t before) {
    ASSERT_TRUE(eventually([&] { return count("→ Some(true)") > before; })) << log();
  }
  // Until the answers stop: one for the whole text, none for 700 ms after.
  void settle(size_t answers_before) {
    ASSERT_TRUE(eventually([&] { return count("查询往返") > answers_before; })) << log();
    size_t n = count("查询往返");
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(700ms);
      size_t m = count("查询往返");
      if (m == n) return;
      n = m;
    }
  }
  void key(const std::string& k) { capture(x("xdotool key --clearmodifiers " + k)); }
  void type(const std::string& t, int delay_ms = 30) {
    capture(x("xdotool type --delay " + std::to_string(delay_ms) + " '" + t + "'"));
  }
  std::string opened() { return read_file(opened_); }
  // The text of the last line that starts with `prefix` and a quoted text
  // ("悬浮条查询:\"abc\"(gen=3)"), unquoted; empty when there is none.
  std::string last_quoted(const std::string& prefix) {
    std::string l = log();
    size_t p = l.rfind(prefix + "\"");
    if (p == std::string::npos) return "";
    p += prefix.size() + 1;
    size_t e = l.find('"', p);
    return e == std::string::npos ? "" : l.substr(p, e - p);
  }
  // The last query the palette sent.
  std::string last_palette_query() { return last_quoted("悬浮条查询:"); }
  // Another window with the keyboard (and the pointer), as a terminal has
  // it when its user summons the palette: a key that misses the palette
  // goes there.
  void focus_other_window() {
    other_ = tvltest::spawn_on_path({"xmessage", "-geometry", "300x100+100+650", "other"}, env());
    std::string id;
    ASSERT_TRUE(eventually([&] {
      id = capture(x("xdotool search --onlyvisible --name '^xmessage$'"));
      return !id.empty();
    })) << "xmessage did not show";
    id = id.substr(0, id.find('\n'));
    capture(x("xdotool mousemove 200 700 windowactivate --sync " + id));
    ASSERT_TRUE(eventually([&] { return capture(x("xdotool getwindowfocus")).substr(0, id.size()) == id; }));
  }

  std::unique_ptr<tvltest::TempDir> home_;
  std::string bus_ = "unix:path=/nonexistent";
  std::string update_url_ = "https://127.0.0.1:9/version.json";
  std::string opened_, display_;
  tvltest::app::PrivateDisplay x_;
  pid_t wm_ = -1, app_ = -1, other_ = -1;
};

TEST_F(AppE2E, SecondLaunchShowsThePaletteOfTheFirstAndExitsZero) {
  start_app();
  EXPECT_FALSE(palette_mapped());
  pid_t second = tvltest::spawn_on_path({TOVALO_APP_BIN}, env(), home_->path() + "/second.log");
  EXPECT_EQ(wait_exit(second, 10s), 0);
  // It says what it did, at Info, and nothing else.
  EXPECT_EQ(read_file(home_->path() + "/second.log"), "[INFO] 已有实例在运行(app.sock 可连),发送唤起命令后退出\n");
  EXPECT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  EXPECT_TRUE(logged("二次启动唤起:显示悬浮条"));
  key("Escape");
  EXPECT_TRUE(eventually([&] { return !palette_mapped(); })) << log();
}

TEST_F(AppE2E, ShortcutShowsThePaletteOnEveryDesktopAndTypingOpensAndReveals) {
  start_app();
  capture(x("xdotool mousemove 200 700"));
  size_t focused = count("→ Some(true)");
  key("ctrl+alt+p");
  ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  wait_focused(focused);
  std::string w = palette_window();
  std::string props = capture(x("xprop -id " + w));
  EXPECT_NE(props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos);
  // Centred on the screen under the pointer, near its top.
  std::string info = capture(x("xwininfo -id " + w));
  EXPECT_NE(info.find("Absolute upper-left X:  370"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  40"), std::string::npos) << info;

  type("quarterly");
  settle(0);
  // The second hit, by the daemon's own order.
  std::string cli = capture("HOME=" + home_->path() + " " TOVALO_BIN " query quarterly");
  std::vector<std::string> paths;
  for (const std::string& p : {home_->path() + "/tree/docs/quarterly-report.pdf", home_->path() + "/tree/docs/quarterly-summary.txt"})
    paths.push_back(p);
  std::sort(paths.begin(), paths.end(), [&](auto& a, auto& b) { return cli.find(a) < cli.find(b); });
  // A loaded machine may take several of these in one frame: every press
  // must still count, in order.
  key("Down");
  key("Down");  // the last row: stays
  key("Up");
  key("Down");
  key("Return");
  ASSERT_TRUE(eventually([&] { return !opened().empty(); })) << log();
  EXPECT_EQ(opened(), paths[1] + "\n") << log();
  EXPECT_TRUE(eventually([&] { return !palette_mapped(); }));  // an open hides it

  focused = count("→ Some(true)");
  size_t answers = count("查询往返");
  key("ctrl+alt+p");
  ASSERT_TRUE(eventually([&] { return palette_mapped(); }));
  wait_focused(focused);
  type("zebra");
  settle(answers);
  key("ctrl+Return");  // reveal: no file manager on this bus, so its folder opens
  EXPECT_TRUE(eventually([&] { return opened().find(home_->path() + "/tree/docs\n") != std::string::npos; })) << opened() << log();
}

TEST_F(AppE2E, EscapeAndALostFocusHideIt) {
  start_app();
  key("ctrl+alt+p");
  ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  key("Escape");
  ASSERT_TRUE(eventually([&] { return !palette_mapped(); }));
  size_t focused = count("→ Some(true)");
  key("ctrl+alt+p");
  ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  wait_focused(focused);
  // A click on another window takes the focus away with a button down:
  // hidden at once.
  pid_t other = tvltest::spawn_on_path({"xmessage", "-geometry", "300x100+100+650", "other"}, env());
  ASSERT_TRUE(eventually([&] { return !capture(x("xdotool search --name '^xmessage$'")).empty(); }));
  std::this_thread::sleep_for(300ms);
  capture(x("xdotool mousemove 200 700 click 1"));
  EXPECT_TRUE(eventually([&] { return !palette_mapped(); }, 10s)) << log();
  EXPECT_TRUE(logged("失焦隐藏") || logged("ghost 态点击面板外")) << log();
  kill(other, SIGTERM);
  wait_exit(other, 5s);
}

TEST_F(AppE2E, EveryShowPutsThePaletteOnTheCurrentDesktopAboveTheOthers) {
  start_app();
  capture(x("xdotool set_num_desktops 2"));
  ASSERT_TRUE(eventually([&] { return capture(x("xprop -root _NET_NUMBER_OF_DESKTOPS")).find("= 2") != std::string::npos; }));
  size_t focused = count("→ Some(true)");
  key("ctrl+alt+p");
  ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  wait_focused(focused);
  key("Escape");
  ASSERT_TRUE(eventually([&] { return !palette_mapped(); }));
  // Hidden, the user moves to the second desktop; the shortcut brings the
  // palette up there, on every desktop again.
  capture(x("xdotool set_desktop 1"));
  ASSERT_TRUE(eventually([&] { return capture(x("xprop -root _NET_CURRENT_DESKTOP")).find("= 1") != std::string::npos; }));
  key("ctrl+alt+p");
  ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  std::string w = palette_window();
  std::string props;
  EXPECT_TRUE(eventually([&] {
    props = capture(x("xprop -id " + w + " _NET_WM_DESKTOP _NET_WM_STATE"));
    return props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos &&
           props.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
           props.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
           props.find("_NET_WM_STATE_SKIP_PAGER") != std::string::npos;
  }, 5s)) << props;
  // Switching desktops with it open keeps it on screen.
  capture(x("xdotool set_desktop 0"));
  ASSERT_TRUE(eventually([&] { return capture(x("xprop -root _NET_CURRENT_DESKTOP")).find("= 0") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return palette_mapped(); }, 5s)) << log();
}

TEST_F(AppE2E, HoldingTheShortcutTogglesOnce) {
  start_app();
  capture(x("xdotool keydown ctrl+alt+p"));
  ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  // Longer than X's repeat delay (660 ms), so repeats would have come.
  std::this_thread::sleep_for(1500ms);
  capture(x("xdotool keyup ctrl+alt+p"));
  EXPECT_TRUE(palette_mapped()) << log();
  EXPECT_EQ(count("悬浮条隐藏(热键)"), 0u) << log();
  EXPECT_EQ(count("热键动作 TogglePalette"), 1u) << log();
}

// The screen as two monitors side by side, as XRandR reports them to every
// client; false when the server cannot.
bool two_monitors(const std::string& display) {
  return tvltest::app::set_monitors(display, {{0, 0, 720, 900}, {720, 0, 720, 900}});
}

TEST_F(AppE2E, ThePaletteOpensOnTheMonitorUnderThePointer) {
  if (!two_monitors(display_)) GTEST_SKIP() << "this X server cannot report two monitors";
  start_app();
  struct Case {
    int px;
    const char* want_x;
  } cases[] = {{1000, "Absolute upper-left X:  744"}, {200, "Absolute upper-left X:  24"}};
  for (const Case& c : cases) {
    capture(x("xdotool mousemove " + std::to_string(c.px) + " 300"));
    size_t focused = count("→ Some(true)");
    key("ctrl+alt+p");
    ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << log();
    wait_focused(focused);
    std::string info;
    // 720 wide monitors: 672 wide, centred on the one under the pointer.
    EXPECT_TRUE(eventually([&] {
      info = capture(x("xwininfo -id " + palette_window()));
      return info.find(c.want_x) != std::string::npos && info.find("Width: 672") != std::string::npos;
    }, 5s)) << info;
    EXPECT_NE(info.find("Absolute upper-left Y:  40"), std::string::npos) << info;
    key("Escape");
    ASSERT_TRUE(eventually([&] { return !palette_mapped(); }));
  }
}

TEST_F(AppE2E, ASecondLaunchDuringStartUpIsShownOnceThePaletteIsReady) {
  launch_app();
  // As soon as the first one listens for second launches, before its
  // palette and fonts are ready.
  ASSERT_TRUE(eventually([&] { return fs::exists(data_dir() + "/app.sock"); }, 20s)) << log();
  pid_t second = tvltest::spawn_on_path({TOVALO_APP_BIN}, env(), home_->path() + "/second.log");
  ASSERT_EQ(wait_exit(second, 10s), 0) << log();
  EXPECT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  EXPECT_TRUE(logged("二次启动唤起:显示悬浮条")) << log();
  EXPECT_FALSE(logged("悬浮条唤起失败")) << log();
  // Shown with the full atlas in place.
  std::string l = log();
  EXPECT_LT(l.find("字体图集就绪"), l.find("悬浮条唤起:origin")) << l;
}

// The shortcut works from the moment the palette is ready for it: the first
// summon, from another window that holds the keyboard, shows the palette at
// once, and what is typed as soon as it has the keyboard reaches the field,
// each key. Nothing holds the keyboard in between: keys typed before the
// window manager hands the palette the keyboard are the other window's.
TEST_F(AppE2E, KeysTypedRightAfterTheFirstSummonReachTheField) {
  focus_other_window();
  launch_app();
  ASSERT_TRUE(eventually([&] { return logged("唤起快捷键注册成功"); }, 20s)) << log();
  size_t focused = count("→ Some(true)");
  key("ctrl+alt+p");
  wait_focused(focused);
  type("holiday", 12);
  ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  EXPECT_TRUE(eventually([&] { return last_palette_query() == "holiday"; })) << log();
  // Later keys go to the field as ever.
  type("s");
  EXPECT_TRUE(eventually([&] { return last_palette_query() == "holidays"; })) << log();
  // Shown at once: the summon did not wait for the palette.
  EXPECT_FALSE(logged("悬浮条唤起挂起")) << log();
}

// Files in the user's font folders that are no fonts: a FIFO, whose open
// waits for a writer that never comes, a socket, and a device when this
// machine lets one be made. The shortcut works a moment after start all
// the same, and the palette it shows draws with the installed fonts.
TEST_F(AppE2E, NonFontFilesInTheFontFoldersHoldNeitherTheShortcutNorTheAtlas) {
  const std::string& h = home_->path();
  fs::create_directories(h + "/.fonts");
  fs::create_directories(h + "/.local/share/fonts/more");
  std::vector<std::string> odd = {h + "/.fonts/evil.ttf", h + "/.local/share/fonts/more/evil.otf"};
  for (const std::string& f : odd) ASSERT_EQ(mkfifo(f.c_str(), 0644), 0) << f;
  // Only the FIFOs' opens wait; the others are left out the same way.
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string sock_path = h + "/.fonts/socket.ttf";
  ASSERT_LT(sock_path.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(sock);
  odd.push_back(sock_path);
  if (mknod((h + "/.fonts/null.ttf").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0) odd.push_back(h + "/.fonts/null.ttf");
  // The user's own font beside them.
  std::error_code ec;
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", h + "/.fonts/Mine.ttf", ec);

  launch_app();
  ASSERT_TRUE(eventually([&] { return logged("唤起快捷键注册成功"); }, 15s)) << log();
  size_t focused = count("→ Some(true)");
  key("ctrl+alt+p");
  ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  wait_focused(focused);
  EXPECT_TRUE(eventually([&] { return logged("字体图集就绪"); })) << log();
  ASSERT_TRUE(logged("字体目录筛查:" + std::to_string(odd.size()) + " 项不是字体文件")) << log();
  for (const std::string& f : odd) EXPECT_TRUE(logged("\"" + f + "\"")) << f << "\n" << log();
}

// A font source that never answers (here fontconfig's own configuration, a
// FIFO): the first atlas goes on without it a moment later, from the
// files the two families are installed as, and the shortcut works.
TEST_F(AppE2E, AFontSourceThatNeverAnswersHoldsTheShortcutOnlyAMoment) {
  const std::string conf = home_->path() + "/cfg/fontconfig";
  fs::create_directories(conf);
  ASSERT_EQ(mkfifo((conf + "/fonts.conf").c_str(), 0644), 0);
  launch_app();
  ASSERT_TRUE(eventually([&] { return logged("唤起快捷键注册成功"); }, 15s)) << log();
  size_t focused = count("→ Some(true)");
  key("ctrl+alt+p");
  ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  wait_focused(focused);
  EXPECT_TRUE(logged("字体来源未应答:fontconfig")) << log();
  EXPECT_TRUE(eventually([&] { return logged("字体图集就绪"); })) << log();
}

// A password prompt of the test's own: a window that takes the focus and
// grabs the keyboard as soon as it is shown, trying the grab again for a
// while when it is refused, as prompts do; it reads what is typed into it.
class Prompt {
 public:
  explicit Prompt(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~Prompt() {
    stop_ = true;
    thread_.join();
  }
  // It asked for the focus and tried the grab once.
  bool asked() const { return asked_; }
  bool grabbed() const { return grabbed_; }
  std::string typed() {
    std::lock_guard lock(mu_);
    return typed_;
  }

 private:
  void run(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 560, 300, 80, 0, 0, 0xffffff);
    XStoreName(d, w, "prompt");
    XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
    XMapRaised(d, w);
    XFlush(d);
    auto until = std::chrono::steady_clock::now() + 20s;
    bool mapped = false;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify) mapped = true;
        if (e.type == KeyPress) {
          char buf[16];
          KeySym sym = 0;
          int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
          std::lock_guard lock(mu_);
          if (sym == XK_Return) typed_ += "\n";
          else typed_.append(buf, size_t(std::max(n, 0)));
        }
      }
      if (mapped && !grabbed_) {
        if (!asked_) XSetInputFocus(d, w, RevertToParent, CurrentTime);
        grabbed_ = XGrabKeyboard(d, w, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
        XFlush(d);
        asked_ = true;
      }
      std::this_thread::sleep_for(10ms);
    }
    XCloseDisplay(d);
  }

  std::atomic<bool> stop_{false}, asked_{false}, grabbed_{false};
  std::mutex mu_;
  std::string typed_;
  std::thread thread_;
};

// Right after the first summon a prompt takes the focus and the keyboard:
// what is typed into it is its own, and the palette neither reads nor logs
// any of it.
TEST_F(AppE2E, APromptThatTakesTheKeyboardRightAfterTheFirstSummonGetsItsKeys) {
  launch_app();
  ASSERT_TRUE(eventually([&] { return logged("唤起快捷键注册成功"); }, 20s)) << log();
  key("ctrl+alt+p");
  Prompt prompt(display_);
  ASSERT_TRUE(eventually([&] { return prompt.asked(); }, 20s)) << log();
  type("hunter2");
  key("Return");
  EXPECT_TRUE(eventually([&] { return prompt.typed() == "hunter2\n"; }, 10s)) << prompt.typed() << "\n" << log();
  EXPECT_TRUE(prompt.grabbed());
  EXPECT_EQ(log().find("hunter"), std::string::npos) << log();
}

TEST_F(AppE2E, WithoutTheTraceSwitchNoDebugOrTraceRecordIsWritten) {
  start_app();
  size_t focused = count("→ Some(true)");
  key("ctrl+alt+p");
  ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  wait_focused(focused);
  type("zebra");
  settle(0);
  key("Escape");
  ASSERT_TRUE(eventually([&] { return !palette_mapped(); })) << log();
  // Start-up, a window made on demand, a query and a hide, all past.
  std::string l = log();
  EXPECT_EQ(l.find("[DEBUG]"), std::string::npos) << l;
  EXPECT_EQ(l.find("[TRACE]"), std::string::npos) << l;
}

// The launcher's message on an engine it cannot find names the places it
// searched, PATH's folders among them: whatever their names hold, the
// message is one line of app.log, also for a reader that breaks lines at
// U+2028 and U+2029. No display: the start ends once the message is out.
TEST(AppStartE2E, AnEngineNotFoundIsOneLineOfTheLogWhateverPathHolds) {
  tvltest::TempDir home("noengine");
  const std::string h = home.path();
  fs::create_directories(h + "/opt");
  fs::copy_file(TOVALO_APP_BIN, h + "/opt/tovalo_app");  // no engine beside it
  const std::string odd = h + "/bin\n[ERROR] forged\xe2\x80\xa8[ERROR] forged too";
  fs::create_directories(odd);
  pid_t app = tvltest::spawn(h + "/opt/tovalo_app", {},
                             {"HOME=" + h, "PATH=" + odd + ":/nonexistent", "XDG_CONFIG_HOME=" + h + "/cfg",
                              "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"},
                             h + "/app.log", h + "/app.log");
  ASSERT_GT(app, 0);
  const int rc = wait_exit(app, 30s);
  if (rc == -1) kill(app, SIGKILL), wait_exit(app, 5s);
  EXPECT_EQ(rc, 1) << "the start without a display ends with the error";
  const std::string l = read_file(h + "/app.log");
  size_t at = l.find("引擎未就绪: ");
  ASSERT_NE(at, std::string::npos) << l;
  const std::string line = l.substr(at, l.find('\n', at) - at);
  EXPECT_NE(line.find("/bin\\n[ERROR] forged\\u{2028}[ERROR] forged too/tovalo"), std::string::npos) << line;
  EXPECT_NE(line.find("/nonexistent/tovalo"), std::string::npos) << line;
  for (const char* forged : {"\n[ERROR] forged", "\xe2\x80\xa8"}) EXPECT_EQ(l.find(forged), std::string::npos) << l;
}

TEST_F(AppE2E, ThemeFollowsTheAppearanceVariable) {
  start_app("dark");
  EXPECT_TRUE(logged("启动外观:Dark")) << log();
}


// The tray on a private session bus with a watcher of our own, or in
// trayer as an XEmbed icon, or with no panel at all.
class TrayE2E : public AppE2E {
 protected:
  void SetUp() override {
    for (const char* t : {"dbus-daemon", "dbus-send", "openssl"})
      if (!tvltest::have_tool(t)) GTEST_SKIP() << t << " is not installed";
    if (capture("/usr/bin/python3 -c 'import dbus, gi; print(1)'").empty()) GTEST_SKIP() << "python3-dbus is not installed";
    AppE2E::SetUp();
  }
  void TearDown() override {
    AppE2E::TearDown();
    for (pid_t p : {watcher_, https_, trayer_, notifier_, bus_pid_})
      if (p > 0) kill(p, SIGTERM), wait_exit(p, 5s);
  }

  void start_bus() {
    std::string sock = home_->path() + "/bus";
    bus_pid_ = tvltest::spawn_on_path({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + sock}, base_env(),
                     home_->path() + "/bus.log");
    ASSERT_TRUE(eventually([&] { return fs::exists(sock); }, 10s)) << read_file(home_->path() + "/bus.log");
    bus_ = "unix:path=" + sock;
  }
  void start_watcher() {
    watcher_ = tvltest::spawn_on_path({"/usr/bin/python3", TVL_SNI_WATCHER, watched()}, env(), home_->path() + "/watcher.log");
    ASSERT_TRUE(eventually([&] { return read_file(watched()).find("watcher up") != std::string::npos; }, 20s))
        << read_file(home_->path() + "/watcher.log");
  }
  std::string watched() { return home_->path() + "/watcher.txt"; }
  // "registered <service> <w>x<h> <bytes> <first byte> <id>", once there.
  std::vector<std::string> registration() {
    std::istringstream in(read_file(watched()));
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("registered ")) {
        std::istringstream words(line);
        std::vector<std::string> out;
        for (std::string w; words >> w;) out.push_back(w);
        return out;
      }
    return {};
  }
  void sni(const std::string& method) {
    capture("DBUS_SESSION_BUS_ADDRESS=" + bus_ + " dbus-send --session --print-reply --reply-timeout=5000 --dest=" +
            registration().at(1) + " /StatusNotifierItem org.kde.StatusNotifierItem." + method + " int32:10 int32:10");
  }
  // The same call as a panel may send it, expecting no reply: with the
  // flag that says so (python), or as dbus-send sends a call it does not
  // wait for.
  void sni_one_way(const std::string& method, bool flagged) {
    if (flagged) {
      capture("DBUS_SESSION_BUS_ADDRESS=" + bus_ +
              " /usr/bin/python3 -c 'import dbus, dbus.lowlevel, sys\n"
              "m = dbus.lowlevel.MethodCallMessage(sys.argv[1], \"/StatusNotifierItem\", \"org.kde.StatusNotifierItem\", sys.argv[2])\n"
              "m.append(dbus.Int32(10), dbus.Int32(10)); m.set_no_reply(True)\n"
              "b = dbus.SessionBus(); b.send_message(m); b.flush()' " +
              registration().at(1) + " " + method);
    } else {
      capture("DBUS_SESSION_BUS_ADDRESS=" + bus_ + " dbus-send --session --type=method_call --dest=" + registration().at(1) +
              " /StatusNotifierItem org.kde.StatusNotifierItem." + method + " int32:10 int32:10");
    }
  }
  void start_notifier() {
    notifier_ = tvltest::spawn_on_path({"/usr/bin/python3", TVL_FAKE_NOTIFIER, notified()}, env(), home_->path() + "/notifier.log");
    ASSERT_TRUE(eventually([&] { return read_file(notified()).find("notifier up") != std::string::npos; }, 20s))
        << read_file(home_->path() + "/notifier.log");
  }
  std::string notified() { return home_->path() + "/notified.txt"; }
  // The n-th menu the tray showed (from 1), as its log line lists it.
  std::string menu(size_t n) {
    std::istringstream in(log());
    size_t seen = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("托盘菜单项:") != std::string::npos && ++seen == n) return line;
    return "";
  }

  // A loopback HTTPS server for the update manifest, with its own
  // certificate, which the application is told to trust.
  void start_https(const std::string& version) {
    std::string dir = home_->path() + "/https";
    fs::create_directories(dir);
    std::ofstream(dir + "/version.json") << "{\"version\":\"" << version << "\"}";
    ASSERT_EQ(wait_exit(tvltest::spawn_on_path({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj",
                               "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                              base_env()),
                        30s),
              0);
    int port = 0;
    for (int tries = 0; tries < 20 && !port; ++tries) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
      ::close(fd);
    }
    https_ = tvltest::spawn_on_path({"sh", "-c", "cd '" + dir + "' && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" +
                                    std::to_string(port) + " -cert cert.pem -key key.pem"},
                   base_env(), home_->path() + "/https.log");
    ASSERT_TRUE(eventually([&] { return !capture("ss -ltn 'sport = :" + std::to_string(port) + "'").empty() &&
                                        capture("ss -ltn 'sport = :" + std::to_string(port) + "'").find("LISTEN") !=
                                            std::string::npos; }, 10s));
    update_url_ = "https://127.0.0.1:" + std::to_string(port) + "/version.json";
    ca_ = dir + "/cert.pem";
  }

  // The application as installed: outside a build tree, so the login item
  // is its own to switch.
  std::string install_product() {
    std::string dir = home_->path() + "/opt";
    fs::create_directories(dir);
    fs::copy_file(TOVALO_APP_BIN, dir + "/tovalo_app");
    fs::create_symlink(TOVALO_BIN, dir + "/tovalo");
    return dir + "/tovalo_app";
  }

  pid_t bus_pid_ = -1, watcher_ = -1, https_ = -1, trayer_ = -1, notifier_ = -1;
  std::string ca_;
};

TEST_F(TrayE2E, TheIconRegistersAndItsMenuDoesWhatItSays) {
  start_bus();
  start_watcher();
  start_https("2.4.4");
  std::string exe = install_product();
  std::string entry = home_->path() + "/cfg/autostart/com.velmar.tovalo.desktop";
  start_app("light",
            {"LANGUAGE=en", "TVL_UPDATE_CA_FILE=" + ca_,
             "TVL_TRAY_STANDIN_CHOICES=autostart,autostart,check-update,,quit"},
            exe, "check_updates = false\n");
  ASSERT_TRUE(eventually([&] { return !registration().empty(); })) << log() << read_file(watched());
  auto reg = registration();
  ASSERT_EQ(reg.size(), 6u) << read_file(watched());
  EXPECT_EQ(reg[2], "64x64");
  EXPECT_EQ(reg[3], "16384");
  EXPECT_EQ(reg[4], "255");  // alpha first: ARGB in network byte order
  EXPECT_EQ(reg[5], "tovalo");
  EXPECT_TRUE(fs::exists(entry));  // the installed product registers itself

  // A left click toggles the palette.
  sni("Activate");
  ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  sni("Activate");
  ASSERT_TRUE(eventually([&] { return !palette_mapped(); })) << log();

  // The menu with the engine's state; the login item switches off, then on.
  sni("ContextMenu");
  ASSERT_TRUE(eventually([&] { return logged("托盘:开机自启 → 未注册(已关闭)"); })) << log();
  EXPECT_NE(menu(1).find("Engine: Ready (禁用)"), std::string::npos) << menu(1);
  EXPECT_NE(menu(1).find("[x] Launch at Login"), std::string::npos) << menu(1);
  EXPECT_FALSE(fs::exists(entry) && read_file(entry).find("Hidden=true") == std::string::npos);
  sni("ContextMenu");
  ASSERT_TRUE(eventually([&] { return logged("托盘:开机自启 → 已启用"); })) << log();
  EXPECT_NE(menu(2).find("[ ] Launch at Login"), std::string::npos) << menu(2);
  EXPECT_TRUE(fs::exists(entry));

  // Check for Updates against the loopback server, then the menu offers it.
  sni("ContextMenu");
  ASSERT_TRUE(eventually([&] { return logged("更新状态: Available"); })) << log();
  EXPECT_NE(menu(3).find("| Check for Updates… |"), std::string::npos) << menu(3);
  EXPECT_TRUE(logged("检查更新: " + update_url_));
  sni("ContextMenu");
  ASSERT_TRUE(eventually([&] { return !menu(4).empty(); })) << log();
  EXPECT_NE(menu(4).find("Version 2.4.4 Available — Download"), std::string::npos) << menu(4);

  // Quit: the application ends well, the engine stays.
  sni("ContextMenu");
  EXPECT_EQ(wait_exit(app_, 20s), 0) << log();
  app_ = -1;
  EXPECT_NE(capture("HOME=" + home_->path() + " " TOVALO_BIN " status").find("就绪"), std::string::npos);
}

TEST_F(TrayE2E, CallsThatExpectNoReplyActToo) {
  start_bus();
  start_watcher();
  start_app("light", {"TVL_TRAY_STANDIN_CHOICES=,"});
  ASSERT_TRUE(eventually([&] { return !registration().empty(); })) << log() << read_file(watched());
  for (bool flagged : {false, true}) {
    sni_one_way("Activate", flagged);
    ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << flagged << log();
    sni_one_way("Activate", flagged);
    ASSERT_TRUE(eventually([&] { return !palette_mapped(); })) << flagged << log();
    size_t menus = count("托盘菜单项:");
    sni_one_way("ContextMenu", flagged);
    ASSERT_TRUE(eventually([&] { return count("托盘菜单项:") > menus; })) << flagged << log();
  }
}

// Actions started from the tray's menu, which has closed by the time they
// fail: the user hears of the failure in a notification, and the menu says
// so the next time.
TEST_F(TrayE2E, AFailedUpdateCheckOrLoginItemFromTheTrayIsTold) {
  start_bus();
  start_watcher();
  start_notifier();
  // From the build tree, so the login item cannot be switched; the update
  // check goes to a closed port.
  start_app("light", {"LANGUAGE=en", "TVL_TRAY_STANDIN_CHOICES=autostart,check-update,"}, TOVALO_APP_BIN,
            "check_updates = false\n");
  ASSERT_TRUE(eventually([&] { return !registration().empty(); })) << log() << read_file(watched());
  sni("ContextMenu");
  ASSERT_TRUE(eventually([&] { return read_file(notified()).find("notify Failed to set Launch at Login") != std::string::npos; }))
      << read_file(notified()) << log();
  EXPECT_NE(read_file(notified()).find("only an installed copy can start at login"), std::string::npos) << read_file(notified());
  sni("ContextMenu");
  ASSERT_TRUE(eventually([&] { return logged("更新状态: Failed"); })) << log();
  ASSERT_TRUE(eventually([&] {
    return read_file(notified()).find("notify Update Check Failed — Try Again | Couldn't check for updates.") != std::string::npos;
  })) << read_file(notified()) << log();
  sni("ContextMenu");
  ASSERT_TRUE(eventually([&] { return !menu(3).empty(); })) << log();
  EXPECT_NE(menu(3).find("Update Check Failed — Try Again"), std::string::npos) << menu(3);
}

// A panel's click on the icon in the first moments after start, before
// the first full atlas is in: the menu waits for the atlas and draws its
// labels with it, never in the stand-in font that has no Chinese (every
// character a "?"). fontconfig reads its configuration from a pipe the test
// holds, so the atlas is built only once the test writes it.
TEST_F(TrayE2E, AMenuAskedForBeforeTheFontsAreInWaitsForThem) {
  start_bus();
  start_watcher();
  const std::string conf = home_->path() + "/fonts.conf";
  ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0);
  launch_app("light", {"FONTCONFIG_FILE=" + conf});
  ASSERT_TRUE(eventually([&] { return !registration().empty(); })) << log() << read_file(watched());
  sni_one_way("ContextMenu", false);
  ASSERT_TRUE(eventually([&] { return logged("托盘菜单挂起:字体图集未就绪") || logged("弹出层首帧上屏"); })) << log();
  EXPECT_FALSE(logged("弹出层首帧上屏")) << "the menu showed before the fonts were in";
  std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<fontconfig><include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include></fontconfig>\n";
  ASSERT_TRUE(eventually([&] { return logged("弹出层首帧上屏"); })) << log();
  std::string l = log();
  EXPECT_LT(l.find("字体图集就绪"), l.find("弹出层首帧上屏")) << l;
  std::string menu_id;
  ASSERT_TRUE(eventually([&] {
    std::string id = capture(x("xdotool search --onlyvisible --name '^menu$'"));
    menu_id = id.substr(0, id.find('\n'));
    return !menu_id.empty();
  })) << log();
  if (const char* shot = std::getenv("TVL_TRAY_MENU_SHOT")) capture(x(std::string("import -window root ") + shot));
  key("Escape");
  EXPECT_TRUE(eventually([&] { return capture(x("xdotool search --onlyvisible --name '^menu$'")).empty(); })) << log();
}

TEST_F(TrayE2E, WithoutAPanelTheShortcutsWorkAndAWatcherThatComesLaterGetsTheIcon) {
  start_bus();
  auto t0 = std::chrono::steady_clock::now();
  start_app();
  ASSERT_TRUE(eventually([&] { return logged("菜单栏托盘不可用:"); })) << log();
  size_t focused = count("→ Some(true)");
  key("ctrl+alt+p");
  ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  wait_focused(focused);
  key("Escape");
  ASSERT_TRUE(eventually([&] { return !palette_mapped(); })) << log();
  // The panel of a session that started the application at login.
  std::this_thread::sleep_until(t0 + 3s);
  start_watcher();
  ASSERT_TRUE(eventually([&] { return !registration().empty(); })) << log() << read_file(watched());
  EXPECT_EQ(registration()[2], "64x64");
  EXPECT_TRUE(logged("托盘图标已注册(StatusNotifierItem"));
}

TEST_F(TrayE2E, WithoutAWatcherTheIconGoesToAnXembedTrayThatComesLater) {
  if (!tvltest::have_tool("trayer")) GTEST_SKIP() << "trayer is not installed";
  // The system tray starts after the application, as a panel may at login.
  start_app();
  ASSERT_TRUE(eventually([&] { return logged("菜单栏托盘不可用:"); })) << log();
  trayer_ = tvltest::spawn_on_path({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                   "--SetDockType", "true", "--transparent", "false"},
                  env(), home_->path() + "/trayer.log");
  ASSERT_TRUE(eventually([&] { return logged("托盘图标已停靠(XEmbed"); })) << log();
  EXPECT_TRUE(logged("托盘:XEmbed 系统托盘出现")) << log();
  std::string icon;
  ASSERT_TRUE(eventually([&] {
    std::string id = capture(x("xdotool search --name '^tovalo tray icon$'"));
    icon = id.substr(0, id.find('\n'));
    return !icon.empty() && capture(x("xwininfo -id " + icon)).find("IsViewable") != std::string::npos;
  })) << log();
  capture(x("xdotool mousemove --window " + icon + " 8 8 click 1"));
  ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  if (const char* shot = std::getenv("TVL_TRAY_SCREENSHOT")) capture(x(std::string("import -window root ") + shot));
  capture(x("xdotool mousemove --window " + icon + " 8 8 click 1"));
  ASSERT_TRUE(eventually([&] { return !palette_mapped(); })) << log();
  capture(x("xdotool mousemove --window " + icon + " 8 8 click 3"));
  ASSERT_TRUE(eventually([&] { return !menu(1).empty(); })) << log();
  EXPECT_NE(menu(1).find("引擎:就绪"), std::string::npos) << menu(1);
}

// A real input method: fcitx5 with pinyin over XIM, on a session bus of the
// test's own, its profile in the test's configuration folder. `nihao`
// then Space commits 你好.
class ImeE2E : public AppE2E {
 protected:
  void SetUp() override {
    for (const char* t : {"fcitx5", "dbus-daemon"})
      if (!tvltest::have_tool(t)) GTEST_SKIP() << t << " is not installed";
    if (!fs::exists("/usr/share/fcitx5/addon/pinyin.conf")) GTEST_SKIP() << "fcitx5's pinyin is not installed";
    AppE2E::SetUp();
    const std::string& h = home_->path();
    std::ofstream(h + "/tree/你好世界.txt") << "x";
    std::ofstream(h + "/tree/nihao-notes.txt") << "x";
    fs::create_directories(h + "/cfg/fcitx5");
    // Pinyin active in every new input context.
    std::ofstream(h + "/cfg/fcitx5/profile") << "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=pinyin\n\n"
                                                "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n"
                                                "[Groups/0/Items/1]\nName=pinyin\nLayout=\n\n[GroupOrder]\n0=Default\n";
    std::string sock = h + "/bus";
    bus_pid_ = tvltest::spawn_on_path({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + sock}, base_env(),
                                      h + "/bus.log");
    ASSERT_TRUE(eventually([&] { return fs::exists(sock); }, 10s)) << read_file(h + "/bus.log");
    bus_ = "unix:path=" + sock;
    ASSERT_TRUE(eventually([&] { return capture("HOME=" + h + " " TOVALO_BIN " query 你好世界").find("你好世界.txt") != std::string::npos; }));
  }
  void TearDown() override {
    AppE2E::TearDown();
    // A stopped one ends only once it runs again.
    for (pid_t p : fcitx_)
      if (p > 0) kill(p, SIGCONT), kill(p, SIGTERM), wait_exit(p, 5s);
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM), wait_exit(bus_pid_, 5s);
  }

  // Starts the input method (replacing a running one with `replace`) and
  // waits until it serves XIM. `pinyin`: every new input context starts in
  // pinyin, else in the English mode (keys pass through it unchanged).
  void start_fcitx(bool replace = false, bool pinyin = true) {
    std::ofstream(home_->path() + "/cfg/fcitx5/config")
        << "[Behavior]\nActiveByDefault=" << (pinyin ? "True" : "False") << "\n";
    std::vector<std::string> argv{"fcitx5", "--disable=all", "--enable=xim,pinyin,punctuation,keyboard,xcb,dbus,classicui"};
    if (replace) argv.push_back("-r");
    std::string out = home_->path() + "/fcitx" + std::to_string(fcitx_.size()) + ".log";
    fcitx_.push_back(tvltest::spawn_on_path(argv, env(), out));
    ASSERT_TRUE(eventually([&] { return capture(x("xprop -root XIM_SERVERS")).find("@server=fcitx") != std::string::npos; }))
        << read_file(out);
    // It loads pinyin on its own a moment after it starts, answering no key
    // meanwhile (a second on a busy machine): keys typed then would be
    // taken as typed without it.
    ASSERT_TRUE(eventually([&] { return read_file(out).find("Loaded addon pinyin") != std::string::npos; })) << read_file(out);
  }
  void start_app_with_ime() { start_app("light", {"XMODIFIERS=@im=fcitx"}); }

  // The palette composing "nihao" through fcitx5, which is then stopped
  // (SIGSTOP) with the composition open.
  void stop_fcitx_mid_composition() {
    start_fcitx();
    start_app_with_ime();
    ASSERT_TRUE(eventually([&] { return logged("输入法服务已连接"); })) << log();
    summon();
    type("nihao");
    ASSERT_TRUE(eventually([&] { return !candidate_list().empty(); })) << log();
    ASSERT_EQ(kill(fcitx_[0], SIGSTOP), 0);
  }
  bool app_alive() {
    int st = 0;
    return waitpid(app_, &st, WNOHANG) == 0;
  }
  // A press made just after the input method started on the display was
  // once seen to reach no grab (no hotkey action logged, the palette never
  // shown); such a press is made again. A press that acts is never repeated,
  // so the palette is not toggled back.
  void summon() {
    size_t focused = count("→ Some(true)");
    size_t summons = count("热键动作");
    for (int tries = 0; tries < 5; ++tries) {
      key("ctrl+alt+p");
      if (eventually([&] { return count("热键动作") > summons; }, 5s)) break;
    }
    ASSERT_TRUE(eventually([&] { return palette_mapped(); })) << log();
    wait_focused(focused);
  }
  // Where the input method's candidate list is ("+x+y"), while it is shown.
  std::string candidate_list() {
    std::string tree = capture(x("xwininfo -root -tree"));
    size_t at = tree.find("\"Fcitx5 Input Window\"");
    if (at == std::string::npos) return "";
    std::string line = tree.substr(at, tree.find('\n', at) - at);
    std::string id = tree.substr(tree.rfind('\n', at) + 1);
    id = id.substr(id.find_first_not_of(' '));
    id = id.substr(0, id.find(' '));
    if (capture(x("xwininfo -id " + id)).find("IsViewable") == std::string::npos) return "";
    return line.substr(line.rfind(' ') + 1);
  }
  // The full window, once it is shown and has the keyboard.
  bool root_focused() {
    std::string id = capture(x("xdotool search --onlyvisible --name '^tovalo$'"));
    id = id.substr(0, id.find('\n'));
    return !id.empty() && capture(x("xdotool getwindowfocus")).substr(0, id.size()) == id;
  }
  size_t opened_lines() {
    std::string o = opened();
    return size_t(std::count(o.begin(), o.end(), '\n'));
  }
  // `nihao` Space commits 你好 and Return opens the file it finds.
  void type_nihao_and_open() {
    size_t before = opened_lines();
    size_t answers = count("查询往返");
    type("nihao");
    key("space");
    settle(answers);
    key("Return");
    ASSERT_TRUE(eventually([&] { return opened_lines() > before; })) << opened() << log();
    EXPECT_NE(opened().rfind(home_->path() + "/tree/你好世界.txt\n"), std::string::npos) << opened() << log();
  }

  std::vector<pid_t> fcitx_;
  pid_t bus_pid_ = -1;
};

TEST_F(ImeE2E, TakesAnInputMethodThatStartsLaterAndLivesThroughItsRestart) {
  // Started before the input method, as at login.
  start_app_with_ime();
  start_fcitx();
  ASSERT_TRUE(eventually([&] { return logged("输入法服务已连接"); })) << log();
  summon();
  type_nihao_and_open();
  // What its configuration tool and an upgrade do: a new server replaces
  // the running one while the palette is shown.
  summon();
  start_fcitx(true);
  ASSERT_TRUE(eventually([&] { return logged("输入法服务断开") && count("输入法服务已连接") >= 2; })) << log();
  EXPECT_TRUE(app_alive()) << log();
  // A key sent while the new server is still setting up may get no answer:
  // Escape until the palette hides.
  ASSERT_TRUE(eventually([&] {
    key("Escape");
    return !palette_mapped();
  })) << log();
  summon();
  type_nihao_and_open();
  EXPECT_TRUE(app_alive()) << log();
}

TEST_F(ImeE2E, KeysTheInputMethodTakesDoNotActOnThePalette) {
  start_fcitx();
  start_app_with_ime();
  ASSERT_TRUE(eventually([&] { return logged("输入法服务已连接"); })) << log();
  summon();
  // Escape and Down while composing end the composition in the input
  // method; the palette stays.
  type("nihao");
  // The candidate list opens at the field's caret, not at the window's
  // bottom corner.
  std::string w = palette_window();
  std::string info = capture(x("xwininfo -id " + w));
  auto field = [&](const std::string& text, const std::string& name) {
    size_t at = text.find(name);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + name.size()));
  };
  int px = field(info, "Absolute upper-left X:"), py = field(info, "Absolute upper-left Y:");
  std::string candidates;
  ASSERT_TRUE(eventually([&] { return !(candidates = candidate_list()).empty(); })) << log();
  int cx = std::stoi(candidates.substr(1)), cy = std::stoi(candidates.substr(candidates.find('+', 1) + 1));
  EXPECT_GE(cx, px) << candidates;
  EXPECT_LT(cx, px + 300) << candidates;
  EXPECT_GT(cy, py + 60) << candidates;
  EXPECT_LT(cy, py + 160) << candidates;
  if (const char* shot = std::getenv("TVL_IME_SCREENSHOT")) capture(x(std::string("import -window root ") + shot));
  key("Down");
  key("Escape");
  // Backspace while composing edits the composition, not the committed
  // text: 你好 stays when shijj is corrected to shijie.
  type("nihao");
  key("space");
  type("shijj");
  key("BackSpace");
  type("ie");
  key("space");
  // Return while composing commits the letters as they stand and opens
  // nothing.
  size_t answers = count("查询往返");
  type("xx");
  key("Return");
  settle(answers);
  EXPECT_TRUE(palette_mapped()) << log();
  EXPECT_EQ(opened(), "") << log();
  // The letters go again with keys the input method gives back.
  answers = count("查询往返");
  key("BackSpace");
  key("BackSpace");
  settle(answers);
  key("Return");
  ASSERT_TRUE(eventually([&] { return opened_lines() == 1; })) << log();
  EXPECT_EQ(opened(), home_->path() + "/tree/你好世界.txt\n") << log();
  ASSERT_TRUE(eventually([&] { return !palette_mapped(); })) << log();
  // Hidden by a key, shown again: its first letters go to the input
  // method too.
  summon();
  key("Escape");
  ASSERT_TRUE(eventually([&] { return !palette_mapped(); })) << log();
  summon();
  type_nihao_and_open();
}

// The input method in its English mode, as a Chinese desktop runs it most
// of the day: every key goes through it and comes back. Typed fast into the
// palette and into the full window, the text last searched is the text the
// field reads.
TEST_F(ImeE2E, FastTypingThroughTheEnglishModeIsSearchedAsTheFieldReads) {
  start_fcitx(false, false);
  start_app_with_ime();
  ASSERT_TRUE(eventually([&] { return logged("输入法服务已连接"); })) << log();
  summon();
  type("holiday_1", 20);
  EXPECT_TRUE(eventually([&] { return last_palette_query() == "holiday_1"; })) << last_palette_query() << "\n" << log();
  // The full window, from an empty palette.
  key("Escape");
  ASSERT_TRUE(eventually([&] { return !palette_mapped(); })) << log();
  summon();
  key("alt+Return");
  ASSERT_TRUE(eventually([&] { return root_focused(); })) << log();
  type("holiday_1", 20);
  EXPECT_TRUE(eventually([&] { return last_quoted("完整窗口查询:") == "holiday_1"; }))
      << last_quoted("完整窗口查询:") << "\n" << log();
}

// The input method stops answering (stopped in the middle of a
// composition): a key it leaves unanswered for a moment is the palette's as
// though no input method ran, and once it answers again it serves as before.
TEST_F(ImeE2E, KeysAnInputMethodLeavesUnansweredStillActOnThePalette) {
  ASSERT_NO_FATAL_FAILURE(stop_fcitx_mid_composition());
  auto escape_at = std::chrono::steady_clock::now();
  key("Escape");
  ASSERT_TRUE(eventually([&] { return !palette_mapped(); }, 10s)) << log();
  RecordProperty("escape_to_hidden_ms",
                 int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - escape_at).count()));
  // Alt+Enter opens the full window with the palette's text.
  summon();
  type("abc");
  key("alt+Return");
  EXPECT_TRUE(eventually([&] { return logged("⌥↵:打开完整窗口并带查询词 \"abc\""); }, 10s)) << log();
  ASSERT_TRUE(eventually([&] { return root_focused(); })) << log();
  // Running again, it composes as before.
  ASSERT_EQ(kill(fcitx_[0], SIGCONT), 0);
  key("ctrl+w");
  summon();
  type_nihao_and_open();
  EXPECT_TRUE(app_alive()) << log();
}

// The input method is slow over the first keys of a word: fcitx5 loads its
// tables as it takes its first keys after it starts, answering nothing
// meanwhile (half a second and more on a busy machine). Here it is stopped
// just after the first key, for that long, and typed on meanwhile.
void type_word_while_slow(pid_t server, std::chrono::milliseconds slow, const std::function<void()>& meanwhile,
                          const std::function<void(const std::string&, int)>& type_fn) {
  type_fn("n", 30);
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  auto stopped = std::chrono::steady_clock::now();
  type_fn("ihao", 120);
  meanwhile();
  std::this_thread::sleep_until(stopped + slow);
  ASSERT_EQ(kill(server, SIGCONT), 0);
}

// A server just started (here: one that replaced the running one) that is
// slow over the first keys it is given is no stuck server: the word goes
// through it, each key once.
TEST_F(ImeE2E, AWordTypedWhileANewInputMethodIsSlowOverItsFirstKeysIsTypedOnce) {
  start_fcitx();
  start_app_with_ime();
  ASSERT_TRUE(eventually([&] { return logged("输入法服务已连接"); })) << log();
  start_fcitx(true);
  ASSERT_TRUE(eventually([&] { return count("输入法服务已连接") >= 2; })) << log();
  summon();
  size_t answers = count("查询往返");
  type_word_while_slow(fcitx_.back(), 700ms, [] {}, [&](const std::string& t, int d) { type(t, d); });
  key("space");
  settle(answers);
  EXPECT_EQ(last_palette_query(), "你好") << log();
  EXPECT_FALSE(logged("未应答(")) << log();
  if (const char* shot = std::getenv("TVL_IME_SCREENSHOT")) capture(x(std::string("import -window root ") + shot));
}

// Slower still, the server is taken for stuck and the keys it was given
// act as typed without it. They are taken back from it first: what it makes
// of them once it runs again is dropped, and the next word goes through it.
TEST_F(ImeE2E, KeysTakenBackFromASlowInputMethodActOnce) {
  start_fcitx();
  start_app_with_ime();
  ASSERT_TRUE(eventually([&] { return logged("输入法服务已连接"); })) << log();
  // Known to answer at once by now.
  summon();
  type_nihao_and_open();
  summon();
  type_nihao_and_open();
  summon();
  size_t answers = count("查询往返");
  size_t stalls = count("未应答("), resumes = count("恢复应答");
  type_word_while_slow(
      fcitx_[0], 0ms, [&] { ASSERT_TRUE(eventually([&] { return count("未应答(") > stalls; }, 10s)) << log(); },
      [&](const std::string& t, int d) { type(t, d); });
  ASSERT_TRUE(eventually([&] { return count("恢复应答") > resumes; }, 10s)) << log();
  key("space");
  settle(answers);
  EXPECT_EQ(last_palette_query(), "nihao ") << log();
  // What it composed of them is gone: a word typed now is that word alone.
  key("ctrl+a");
  key("BackSpace");
  answers = count("查询往返");
  type("nihao");
  key("space");
  settle(answers);
  EXPECT_EQ(last_palette_query(), "你好") << log();
}

// A server that is there and answers the questions asked before
// connecting, but never lets a client in: each try to connect is given up,
// and none is left behind holding a thread and an X connection (the
// display would in the end take no new client).
TEST_F(ImeE2E, AServerThatNeverLetsTheApplicationInLeavesNoTryBehind) {
  const std::string out = home_->path() + "/stuck-server.log";
  pid_t server = tvltest::spawn_on_path({FAKE_XIM_SERVER_BIN, "tvlstuck"}, env(), out);
  fcitx_.push_back(server);
  ASSERT_TRUE(eventually([&] { return read_file(out).find("ready") != std::string::npos; })) << read_file(out);
  start_app("light", {"XMODIFIERS=@im=tvlstuck"});
  const std::string given_up = "未应答连接";
  ASSERT_TRUE(eventually([&] { return count(given_up) >= 1; }, 30s)) << log();
  // The fewest threads and sockets between one try given up and the next:
  // whatever tries left behind stays in them.
  std::vector<size_t> threads, sockets;
  size_t at = count(given_up);
  size_t min_threads = SIZE_MAX, min_sockets = SIZE_MAX;
  ASSERT_TRUE(eventually([&] {
    size_t now = count(given_up);
    if (now != at) {
      threads.push_back(min_threads), sockets.push_back(min_sockets);
      min_threads = min_sockets = SIZE_MAX;
      at = now;
    }
    min_threads = std::min(min_threads, tvltest::thread_count(app_));
    min_sockets = std::min(min_sockets, tvltest::socket_count(app_));
    return threads.size() >= 3;
  }, 90s)) << log();
  EXPECT_LE(threads.back(), threads.front()) << ::testing::PrintToString(threads) << log();
  EXPECT_LE(sockets.back(), sockets.front()) << ::testing::PrintToString(sockets) << log();
  // Meanwhile the windows read their keys without it.
  summon();
  type("zebra");
  EXPECT_TRUE(eventually([&] { return last_palette_query() == "zebra"; })) << log();
}

// Any X client may send an event to any window: one that sends the
// application's question window answers in the name of a server that is
// stopped does not make the server look alive. Its keys are the palette's
// as though it did not run.
TEST_F(ImeE2E, AnswersOfAnotherClientDoNotMakeAStoppedInputMethodLookAlive) {
  ASSERT_NO_FATAL_FAILURE(stop_fcitx_mid_composition());
  // Every 100 ms, to every window on the display: "the server has no
  // locales for you", as though the server had answered.
  std::atomic<bool> stop{false};
  std::thread forger([&] {
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return;
    Atom selection = XInternAtom(d, "@server=fcitx", False), locales = XInternAtom(d, "LOCALES", False);
    while (!stop) {
      Window root_ret, parent;
      Window* children = nullptr;
      unsigned n = 0;
      if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
          XEvent ev{};
          ev.xselection.type = SelectionNotify;
          ev.xselection.requestor = children[i];
          ev.xselection.selection = selection;
          ev.xselection.target = locales;
          ev.xselection.property = None;
          ev.xselection.time = CurrentTime;
          XSendEvent(d, children[i], False, NoEventMask, &ev);
        }
        if (children) XFree(children);
      }
      XFlush(d);
      std::this_thread::sleep_for(100ms);
    }
    XCloseDisplay(d);
  });
  key("Escape");
  bool hidden = eventually([&] { return !palette_mapped(); }, 10s);
  stop = true;
  forger.join();
  kill(fcitx_[0], SIGCONT);
  EXPECT_TRUE(hidden) << log();
  EXPECT_TRUE(logged("未应答")) << log();
}

}  // namespace
