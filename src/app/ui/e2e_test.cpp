// The application end to end: a private X server with a window manager, a
// real daemon on a small tree, the real tovalo_app, keys typed by xdotool,
// and a stand-in `xdg-open` on PATH that records what it was asked to open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

// Xlib's Status and Bool macros are harmless below; only the test's own
// XRandR set-up uses them.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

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

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out = "/dev/null") {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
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
std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

template <typename F>
bool eventually(F&& f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

bool have(const char* tool) { return !capture(std::string("command -v ") + tool).empty(); }

class AppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"Xvfb", "openbox", "xdotool", "xprop", "xwininfo"})
      if (!have(t)) GTEST_SKIP() << t << " is not installed";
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
    std::string fd_file = h + "/display";
    xvfb_ = spawn({"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp 3>" + fd_file}, base_env());
    ASSERT_TRUE(eventually([&] { return !read_file(fd_file).empty() && read_file(fd_file).back() == '\n'; }, 10s));
    display_ = ":" + read_file(fd_file).substr(0, read_file(fd_file).size() - 1);
    wm_ = spawn({"openbox", "--config-file", "/dev/null"}, env(), h + "/openbox.log");
    ASSERT_TRUE(eventually([&] { return capture(x("xprop -root _NET_SUPPORTING_WM_CHECK")).find("window id") != std::string::npos; }, 60s))
        << read_file(h + "/openbox.log");
    // The daemon on the tree.
    auto denv = env();
    denv.push_back("TVL_ROOTS=" + h + "/tree");
    ASSERT_EQ(wait_exit(spawn({TOVALO_BIN, "start"}, denv), 10s), 0);
    ASSERT_TRUE(eventually([&] { return capture("HOME=" + h + " " TOVALO_BIN " status").find("就绪") != std::string::npos; }, 30s));
  }

  void TearDown() override {
    if (app_ > 0) kill(app_, SIGTERM), wait_exit(app_, 5s);
    if (home_) capture("HOME=" + home_->path() + " " TOVALO_BIN " stop");
    if (wm_ > 0) kill(wm_, SIGTERM), wait_exit(wm_, 5s);
    if (xvfb_ > 0) kill(xvfb_, SIGTERM), wait_exit(xvfb_, 5s);
  }

  std::vector<std::string> base_env() {
    return {"PATH=" + (home_ ? home_->path() + "/stub:" : std::string()) + std::getenv("PATH"), "HOME=" + home_->path(),
            "XDG_CONFIG_HOME=" + home_->path() + "/cfg", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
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

  void start_app(const std::string& appearance = "light") {
    auto e = env();
    e.push_back("TVL_APPEARANCE=" + appearance);
    std::string dir = home_->path() + "/Library/Application Support/tovalo";
    fs::create_directories(dir);
    // A binding openbox leaves alone (super is the Ctrl key here).
    std::ofstream(dir + "/settings.toml") << "palette_hotkey = \"super+alt+KeyP\"\n";
    app_ = spawn({TOVALO_APP_BIN}, e, home_->path() + "/app.log");
    ASSERT_TRUE(eventually([&] { return logged("悬浮条窗属性"); })) << log();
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
  void type(const std::string& t) { capture(x("xdotool type --delay 30 '" + t + "'")); }
  std::string opened() { return read_file(opened_); }

  std::unique_ptr<tvltest::TempDir> home_;
  std::string opened_, display_;
  pid_t xvfb_ = -1, wm_ = -1, app_ = -1;
};

TEST_F(AppE2E, SecondLaunchShowsThePaletteOfTheFirstAndExitsZero) {
  start_app();
  EXPECT_FALSE(palette_mapped());
  pid_t second = spawn({TOVALO_APP_BIN}, env(), home_->path() + "/second.log");
  EXPECT_EQ(wait_exit(second, 10s), 0);
  EXPECT_EQ(read_file(home_->path() + "/second.log"), "");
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
  pid_t other = spawn({"xmessage", "-geometry", "300x100+100+650", "other"}, env());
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

// Splits the screen into two monitors side by side, as XRandR reports them
// to every client; false when the server cannot.
bool two_monitors(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Window root = DefaultRootWindow(d);
  int eb, erb, major = 0, minor = 0;
  bool ok = XRRQueryExtension(d, &eb, &erb) && XRRQueryVersion(d, &major, &minor) && (major > 1 || minor >= 5);
  if (ok) {
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    RROutput out = res && res->noutput > 0 ? res->outputs[0] : None;
    XRRMonitorInfo left{};
    left.name = XInternAtom(d, "left", False);
    left.primary = True;
    left.width = 720, left.height = 900, left.mwidth = 190, left.mheight = 240;
    left.noutput = out != None ? 1 : 0;
    left.outputs = out != None ? &out : nullptr;
    XRRSetMonitor(d, root, &left);
    XRRMonitorInfo right = left;
    right.name = XInternAtom(d, "right", False);
    right.primary = False;
    right.x = 720;
    right.noutput = 0;
    right.outputs = nullptr;
    XRRSetMonitor(d, root, &right);
    XSync(d, False);
    if (res) XRRFreeScreenResources(res);
    int n = 0;
    XRRMonitorInfo* got = XRRGetMonitors(d, root, True, &n);
    if (got) XRRFreeMonitors(got);
    ok = n == 2;
  }
  XCloseDisplay(d);
  return ok;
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
  auto e = env();
  e.push_back("TVL_APPEARANCE=light");
  std::string dir = home_->path() + "/Library/Application Support/tovalo";
  fs::create_directories(dir);
  std::ofstream(dir + "/settings.toml") << "palette_hotkey = \"super+alt+KeyP\"\n";
  app_ = spawn({TOVALO_APP_BIN}, e, home_->path() + "/app.log");
  // As soon as the first one listens for second launches, before its
  // palette and fonts are ready.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir + "/app.sock"); }, 20s)) << log();
  pid_t second = spawn({TOVALO_APP_BIN}, env(), home_->path() + "/second.log");
  ASSERT_EQ(wait_exit(second, 10s), 0) << log();
  EXPECT_TRUE(eventually([&] { return palette_mapped(); })) << log();
  EXPECT_TRUE(logged("二次启动唤起:显示悬浮条")) << log();
  EXPECT_FALSE(logged("悬浮条唤起失败")) << log();
  // Shown with the full atlas in place.
  std::string l = log();
  EXPECT_LT(l.find("字体图集就绪"), l.find("悬浮条唤起:origin")) << l;
}

TEST_F(AppE2E, ThemeFollowsTheAppearanceVariable) {
  start_app("dark");
  EXPECT_TRUE(logged("启动外观:Dark")) << log();
}

}  // namespace
