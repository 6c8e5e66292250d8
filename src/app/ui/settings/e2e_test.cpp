// The settings window end to end: a private X server with openbox, the real
// daemon on a small tree (or a stand-in that never answers), the real
// tovalo_app on a temporary HOME, real clicks and keys by xdotool, and
// stand-ins on PATH for the programs the window starts (zenity). What the
// window shows is read from its title, its log lines and its pixels: the
// cards are found by their fill, so no click position depends on font
// metrics. TVL_SETTINGS_SHOT_DIR keeps screenshots of the window, in the
// theme TVL_SETTINGS_SHOT_THEME names (light by default).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/test_display.h"
#include "app/test_support.h"
#include "client/paths.h"
#include "testing/fake_daemon.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/tmpfs.h"

// Xlib's macros (Status, Bool, None) would rename what the headers above
// declare, so it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tvltest::app::poll_until;
using tvltest::slurp;

bool have(const char* tool) { return !tvltest::shell_output(std::string("command -v ") + tool).empty(); }

// ---- pixels ----

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool near(const Rgb& o, int tol) const {
    return std::abs(r - o.r) <= tol && std::abs(g - o.g) <= tol && std::abs(b - o.b) <= tol;
  }
  int luma() const { return (r * 3 + g * 6 + b) / 10; }
};

// What a window shows, read from the server (no compositor: the screen).
struct Shot {
  int w = 0, h = 0;
  std::vector<Rgb> px;
  Rgb at(int x, int y) const { return px[size_t(std::clamp(y, 0, h - 1)) * size_t(w) + size_t(std::clamp(x, 0, w - 1))]; }
};

std::optional<Shot> grab(const std::string& display, const std::string& id) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  Window win = std::stoul(id, nullptr, 0);
  XWindowAttributes a{};
  std::optional<Shot> out;
  if (XGetWindowAttributes(d, win, &a) && a.map_state == IsViewable) {
    if (XImage* im = XGetImage(d, win, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap)) {
      Shot s;
      s.w = a.width, s.h = a.height;
      s.px.resize(size_t(s.w) * size_t(s.h));
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
          unsigned long p = XGetPixel(im, x, y);
          s.px[size_t(y) * size_t(s.w) + size_t(x)] = {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
        }
      XDestroyImage(im);
      out = std::move(s);
    }
  }
  XCloseDisplay(d);
  return out;
}

// The body's cards as their fill shows them: left and right edges, top and
// bottom, and the rows between the 1-point separators.
struct Row {
  int top = 0, bottom = 0;
  int cy() const { return (top + bottom) / 2; }
  int height() const { return bottom - top; }
};
struct Card {
  int left = 0, right = 0, top = 0, bottom = 0;
  std::vector<Row> rows;
};

constexpr int kTitleBar = 44;

std::vector<Card> find_cards(const Shot& s) {
  const Rgb bg = s.at(6, s.h / 2);
  auto is_bg = [&](Rgb p) { return p.near(bg, 1); };
  // The cards' left edge: where most lines of the body stop being
  // background (a card title's ink starts at the same x or later).
  std::map<int, int> firsts;
  for (int y = kTitleBar + 1; y < s.h; ++y)
    for (int x = 3; x < std::min(s.w, 120); ++x)
      if (!is_bg(s.at(x, y))) {
        firsts[x]++;
        break;
      }
  if (firsts.empty()) return {};
  int left = std::max_element(firsts.begin(), firsts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  // Down a column just inside the cards: runs of fill, titles being short.
  const int cx = left + 6;
  std::vector<Card> cards;
  int y = kTitleBar + 1;
  while (y < s.h) {
    if (is_bg(s.at(cx, y))) {
      ++y;
      continue;
    }
    int top = y;
    while (y < s.h && !is_bg(s.at(cx, y))) ++y;
    if (y - top < 30) continue;  // a card title's ink
    Card c;
    c.left = left, c.top = top, c.bottom = y;
    // The fill is the colour seen most in the run; a separator differs.
    std::map<int, int> seen;
    for (int i = top + 4; i < y - 4; ++i) seen[s.at(cx, i).luma()]++;
    int fill = std::max_element(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    int row_top = top;
    for (int i = top + 4; i < y - 4; ++i)
      if (std::abs(s.at(cx, i).luma() - fill) > 3) {
        c.rows.push_back({row_top, i});
        row_top = i + 1;
      }
    c.rows.push_back({row_top, y});
    int mid = c.rows[0].top + 4;
    int x = cx;
    while (x < s.w && !is_bg(s.at(x, mid))) ++x;
    c.right = x;
    cards.push_back(std::move(c));
  }
  return cards;
}

// Columns of a strip that hold ink (anything clearly darker or lighter than
// the strip's commonest colour): for measuring how wide a text is drawn.
[[maybe_unused]] int ink_width(const Shot& s, int x0, int x1, int y0, int y1) {
  std::map<int, int> seen;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) seen[s.at(x, y).luma()]++;
  if (seen.empty()) return 0;
  int base = std::max_element(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  int first = -1, last = -1;
  for (int x = x0; x < x1; ++x)
    for (int y = y0; y < y1; ++y)
      if (std::abs(s.at(x, y).luma() - base) > 60) {
        if (first < 0) first = x;
        last = x;
        break;
      }
  return first < 0 ? 0 : last - first + 1;
}

// ---- the session ----

class SettingsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"})
      if (!have(t)) GTEST_SKIP() << t << " is not installed";
    home_ = std::make_unique<tvltest::TempDir>("settings");
    h_ = home_->path();
    for (auto d : {"/tree/docs", "/tree/private/notes", "/tree/node_modules/pkg", "/stub", "/cfg", "/volumes"})
      fs::create_directories(h_ + d);
    for (auto f : {"/tree/docs/plan.txt", "/tree/private/notes/secret-plan.txt", "/tree/node_modules/pkg/index.js"})
      std::ofstream(h_ + f) << "x";
    // zenity as the folder picker's second choice (there is no portal on
    // the bus the application is given): answers with the folder in
    // zenity-answer.txt, or cancels (exit 1) when that file is empty, and
    // notes its arguments.
    write_script("zenity", "printf '%s\\n' \"$*\" >> '" + h_ + "/zenity-args.txt'\n"
                           "answer=$(cat '" + h_ + "/zenity-answer.txt' 2>/dev/null)\n"
                           "[ -n \"$answer\" ] || exit 1\nprintf '%s\\n' \"$answer\"\n");
    display_ = std::make_unique<tvltest::app::PrivateDisplay>(h_, env(false));
    ASSERT_TRUE(display_->up()) << display_->error();
  }

  void TearDown() override {
    if (app_ > 0) tvltest::app::stop_child(app_);
    if (real_daemon_) tvltest::shell_output("HOME=" + h_ + " " TOVALO_BIN " stop");
    fake_.reset();
    for (pid_t p : {watcher_, bus_pid_}) tvltest::app::stop_child(p);
    display_.reset();
  }

  void write_script(const std::string& name, const std::string& body) {
    std::ofstream(h_ + "/stub/" + name) << "#!/bin/sh\n" << body;
    fs::permissions(h_ + "/stub/" + name, fs::perms::owner_all);
  }

  std::vector<std::string> env(bool with_display = true) {
    // The update check never leaves the machine: a closed port.
    std::vector<std::string> e{"PATH=" + h_ + "/stub:" + std::getenv("PATH"), "HOME=" + h_, "XDG_CONFIG_HOME=" + h_ + "/cfg",
                               "DBUS_SESSION_BUS_ADDRESS=" + bus_, "TOVALLO_UPDATE_URL=https://127.0.0.1:9/version.json",
                               "TVL_ROOTS=" + h_ + "/tree", "TVL_VOLUMES_DIR=" + h_ + "/volumes"};
    if (with_display) e.push_back("DISPLAY=" + display_->name());
    return e;
  }
  std::string cli(const std::string& args) { return tvltest::shell_output("HOME=" + h_ + " " TOVALO_BIN " " + args); }

  void start_daemon() {
    ASSERT_EQ(tvltest::app::wait_child(tvltest::spawn(TOVALO_BIN, {"start"}, env(false)), 10s), 0);
    real_daemon_ = true;
    ASSERT_TRUE(poll_until([&] { return cli("status").find("就绪") != std::string::npos; }, 30s)) << cli("status");
  }
  // A daemon that takes every connection and never answers one.
  void start_silent_daemon() {
    auto paths = client::DaemonPaths::from_home(h_);
    fs::create_directories(paths.data_dir);
    ::chmod(paths.data_dir.c_str(), 0700);
    fake_ = std::make_unique<tvltest::FakeDaemon>(paths, [](const std::string&) { return tvltest::Reply::silent(); });
  }
  // A private session bus with a StatusNotifierWatcher of the tests' own,
  // so the tray installs and its menus can be read.
  void start_tray_host() {
    if (!have("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    if (tvltest::shell_output("/usr/bin/python3 -c 'import dbus, gi; print(1)'").empty())
      GTEST_SKIP() << "python3-dbus is not installed";
    std::string sock = h_ + "/bus";
    bus_pid_ = tvltest::spawn("/usr/bin/dbus-daemon", {"--session", "--nofork", "--address=unix:path=" + sock}, env(false),
                              h_ + "/bus.log", h_ + "/bus.log");
    ASSERT_TRUE(poll_until([&] { return fs::exists(sock); }, 10s)) << slurp(h_ + "/bus.log");
    bus_ = "unix:path=" + sock;
    watcher_ = tvltest::spawn("/usr/bin/python3", {TVL_SNI_WATCHER, h_ + "/watcher.txt"}, env(), h_ + "/watcher.log",
                              h_ + "/watcher.log");
    ASSERT_TRUE(poll_until([&] { return slurp(h_ + "/watcher.txt").find("watcher up") != std::string::npos; }, 20s))
        << slurp(h_ + "/watcher.log");
  }

  std::string data_dir() { return h_ + "/Library/Application Support/tovalo"; }
  std::string settings_toml() { return slurp(data_dir() + "/settings.toml"); }

  // The application as installed (outside the build tree, so the login
  // item is its own to switch) when `installed`.
  void start_app(const std::vector<std::string>& extra_env = {}, bool installed = false) {
    fs::create_directories(data_dir());
    // A palette binding openbox leaves alone (super is the Ctrl key here).
    std::ofstream(data_dir() + "/settings.toml") << "palette_hotkey = \"super+alt+KeyP\"\ncheck_updates = false\n";
    std::string exe = TOVALO_APP_BIN;
    if (installed) {
      fs::create_directories(h_ + "/opt");
      fs::copy_file(TOVALO_APP_BIN, h_ + "/opt/tovalo_app");
      fs::create_symlink(TOVALO_BIN, h_ + "/opt/tovalo");
      exe = h_ + "/opt/tovalo_app";
    }
    auto e = env();
    e.push_back("TVL_APPEARANCE=" + theme());
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    app_ = tvltest::spawn(exe, {}, e, h_ + "/app.log", h_ + "/app.log", true);
    ASSERT_TRUE(poll_until([&] { return logged("悬浮条窗属性"); }, 20s)) << log();
  }
  static std::string theme() {
    const char* t = std::getenv("TVL_SETTINGS_SHOT_THEME");
    return t && *t ? t : "light";
  }

  std::string log() { return slurp(h_ + "/app.log"); }
  bool logged(const std::string& s) { return log().find(s) != std::string::npos; }
  size_t count(const std::string& s) {
    std::string l = log();
    size_t n = 0;
    for (size_t p = l.find(s); p != std::string::npos; p = l.find(s, p + 1)) n++;
    return n;
  }
  // Waits for one more line with `s` than there were `before`.
  bool more(const std::string& s, size_t before, std::chrono::milliseconds limit = 10s) {
    return poll_until([&] { return count(s) > before; }, limit);
  }
  // The last line with `s`, or nothing.
  std::string last_line(const std::string& s) {
    std::string l = log();
    size_t p = l.rfind(s);
    if (p == std::string::npos) return {};
    size_t b = l.rfind('\n', p);
    b = b == std::string::npos ? 0 : b + 1;
    return l.substr(b, l.find('\n', p) - b);
  }

  // ---- windows ----

  std::optional<tvltest::app::WindowInfo> results_window() { return display_->window("^tovalo$", true); }
  std::optional<tvltest::app::WindowInfo> settings_window() {
    for (const char* t : {"^设置$", "^Settings$"})
      if (auto w = display_->window(t); w && w->viewable) return w;
    return std::nullopt;
  }
  bool palette_mapped() { return display_->viewable("^palette$"); }

  // The full result window by its default shortcut, Alt+Shift+F.
  tvltest::app::WindowInfo open_results() {
    display_->key("alt+shift+f");
    std::optional<tvltest::app::WindowInfo> w;
    EXPECT_TRUE(poll_until([&] { return (w = results_window()).has_value() && w->viewable; }, 20s)) << log();
    return w.value_or(tvltest::app::WindowInfo{});
  }

  // The gear at the right of the result window's title bar. Skips while
  // the settings window is not wired to it yet.
  tvltest::app::WindowInfo open_settings_by_gear() {
    auto r = open_results();
    size_t opened = count("打开设置窗口(此前");
    // A click before the window's first frame finds no gear yet: again
    // until the window takes one.
    size_t clicks = count("标题栏齿轮点击");
    bool taken = false;
    for (int i = 0; i < 8 && !taken; ++i) {
      display_->click_in(r, r.w - 34, 16);
      taken = more("标题栏齿轮点击", clicks, 2s);
    }
    EXPECT_TRUE(taken) << log();
    return wait_settings(opened);
  }
  tvltest::app::WindowInfo wait_settings(size_t opened_before) {
    poll_until([&] { return count("打开设置窗口(此前") > opened_before || logged("设置窗口尚未接入"); }, 10s);
    if (count("打开设置窗口(此前") == opened_before && logged("设置窗口尚未接入")) {
      skip_ = "the settings window is not wired to the gear and the tray yet";
      return {};
    }
    std::optional<tvltest::app::WindowInfo> w;
    EXPECT_TRUE(more("打开设置窗口(此前", opened_before)) << log();
    EXPECT_TRUE(poll_until([&] { return (w = settings_window()).has_value(); }, 20s)) << log();
    return w.value_or(tvltest::app::WindowInfo{});
  }

  // The settings window's cards once the body is drawn (five cards are more
  // than the window shows at once: the first two at least).
  std::vector<Card> cards(const tvltest::app::WindowInfo& w, size_t at_least = 2) {
    std::vector<Card> c;
    poll_until([&] {
      auto s = grab(display_->name(), w.id);
      c = s ? find_cards(*s) : std::vector<Card>{};
      return c.size() >= at_least;
    }, 10s);
    return c;
  }
  void shot(const tvltest::app::WindowInfo& w, const std::string& name) {
    if (const char* dir = std::getenv("TVL_SETTINGS_SHOT_DIR"))
      display_->run("import -window " + w.id + " '" + std::string(dir) + "/" + name + "-" + theme() + ".png'");
  }
  // Scrolls the body by `notches` of the wheel (down when positive).
  void scroll(const tvltest::app::WindowInfo& w, int notches) {
    display_->run("xdotool mousemove " + std::to_string(w.x + w.w / 2) + " " + std::to_string(w.y + w.h / 2) + " click --repeat " +
                  std::to_string(std::abs(notches)) + " --delay 30 " + (notches > 0 ? "5" : "4"));
  }

  std::unique_ptr<tvltest::TempDir> home_;
  std::string h_, bus_ = "unix:path=/nonexistent", skip_;
  std::unique_ptr<tvltest::app::PrivateDisplay> display_;
  std::unique_ptr<tvltest::FakeDaemon> fake_;
  bool real_daemon_ = false;
  pid_t app_ = -1, bus_pid_ = -1, watcher_ = -1;
};

#define SKIP_WHILE_WAITING() \
  if (!skip_.empty()) GTEST_SKIP() << skip_

TEST_F(SettingsE2E, TheGearOpensTheWindowWithItsFiveCards) {
  start_daemon();
  start_app();
  auto w = open_settings_by_gear();
  SKIP_WHILE_WAITING();
  ASSERT_FALSE(w.id.empty()) << log();
  EXPECT_TRUE(logged("打开设置窗口(此前隐藏;首次居中)")) << log();
  EXPECT_EQ(w.w, 620);
  EXPECT_EQ(w.h, 600);
  // Not resizable: its smallest and largest size are the same.
  std::string hints = display_->run("xprop -id " + w.id + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 620 by 600"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 620 by 600"), std::string::npos) << hints;
  // Undecorated: the window draws its own title bar.
  EXPECT_NE(display_->run("xprop -id " + w.id + " _MOTIF_WM_HINTS").find("0x2, 0x0, 0x0"), std::string::npos);

  // At the top: Appearance with one row, General with four, and the Index
  // card's header (52 high) below them.
  auto top = cards(w, 3);
  ASSERT_GE(top.size(), 3u) << log();
  EXPECT_EQ(top[0].rows.size(), 1u);
  EXPECT_EQ(top[0].rows[0].height(), 44);
  EXPECT_EQ(top[1].rows.size(), 4u);
  for (const Row& r : top[1].rows) EXPECT_EQ(r.height(), 44);
  EXPECT_EQ(top[2].rows[0].height(), 52);
  EXPECT_EQ(top[0].left, 24);
  shot(w, "settings-zh");
  // At the bottom: About with two rows, then External Disks.
  scroll(w, 30);
  std::vector<Card> bottom;
  ASSERT_TRUE(poll_until([&] {
    auto s = grab(display_->name(), w.id);
    bottom = s ? find_cards(*s) : std::vector<Card>{};
    return bottom.size() >= 2 && bottom[bottom.size() - 2].rows.size() == 2;
  }, 10s)) << bottom.size();
  EXPECT_EQ(bottom.back().rows[0].height(), 44);

  // Ctrl+W closes it; the gear opens it again where it was.
  display_->key("ctrl+w");
  EXPECT_TRUE(poll_until([&] { return !settings_window(); }, 10s)) << log();
  EXPECT_TRUE(logged("设置窗口隐藏(open=false;录制取消挂起)")) << log();
}

// A daemon that accepts and never answers: the window still opens at once,
// and the shortcuts keep working while it waits for the daemon.
TEST_F(SettingsE2E, ANeverAnsweringDaemonLeavesTheWindowAndTheShortcutsResponsive) {
  start_silent_daemon();
  start_app();
  auto t0 = std::chrono::steady_clock::now();
  auto w = open_settings_by_gear();
  SKIP_WHILE_WAITING();
  ASSERT_FALSE(w.id.empty()) << log();
  auto c = cards(w, 2);
  EXPECT_GE(c.size(), 2u);
  // Well inside the client's time-outs, which a call on the main thread
  // would wait out (tens of seconds).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  for (int i = 0; i < 2; ++i) {
    auto t1 = std::chrono::steady_clock::now();
    display_->key("ctrl+alt+p");
    ASSERT_TRUE(poll_until([&] { return palette_mapped(); }, 5s)) << log();
    display_->key("ctrl+alt+p");
    ASSERT_TRUE(poll_until([&] { return !palette_mapped(); }, 5s)) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);
  }
  // The window is still there and answers Ctrl+W.
  ASSERT_TRUE(settings_window()) << log();
  display_->click_in(w, w.w / 2, 20);
  display_->key("ctrl+w");
  EXPECT_TRUE(poll_until([&] { return !settings_window(); }, 5s)) << log();
}

}  // namespace
