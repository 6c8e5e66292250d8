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

#include "testing/app/test_display.h"
#include "testing/app/test_support.h"
#include "app/tray/tray_menu.h"
#include "app/ui/app.h"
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
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tvltest::app::poll_until;
using tvltest::slurp;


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

// The box around the ink of a strip (pixels far from the strip's commonest
// colour): how large a text is drawn. Zero-sized when there is none.
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int w() const { return x1 - x0; }
  int h() const { return y1 - y0; }
};
Box ink_box(const Shot& s, int x0, int x1, int y0, int y1) {
  std::map<int, int> seen;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) seen[s.at(x, y).luma()]++;
  Box b{x1, y1, x0, y0};
  if (seen.empty()) return {};
  int base = std::max_element(seen.begin(), seen.end(), [](auto& a, auto& c) { return a.second < c.second; })->first;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (std::abs(s.at(x, y).luma() - base) > 60) {
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x + 1), b.y1 = std::max(b.y1, y + 1);
      }
  return b.x1 > b.x0 ? b : Box{};
}

// ---- the session ----

class SettingsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"})
      if (!tvltest::have_tool(t)) GTEST_SKIP() << t << " is not installed";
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
    display_ = std::make_unique<tvltest::app::PrivateDesktop>(h_, env(false));
    ASSERT_TRUE(display_->up()) << display_->error();
  }

  void TearDown() override {
    if (app_ > 0) tvltest::app::stop_child(app_);
    fake_.reset();
    for (pid_t p : {watcher_, bus_pid_}) tvltest::app::stop_child(p);
    // A daemon runs on this home whether the test started one or not: the
    // application starts its engine when none answers, and keeps it, as it
    // should, when it quits.
    if (home_) cli("stop");
    display_.reset();
    // Nothing may outlive the home.
    if (!home_) return;
    std::string left;
    for (const std::string& p : tvltest::app::left_running_on_home(h_)) left += "\n  " + p;
    EXPECT_EQ(left, "") << "left running on " << h_;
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
    if (!tvltest::have_tool("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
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
    std::ofstream(data_dir() + "/settings.toml") << settings_text_;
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
    // The shortcut works once its grab is in place.
    ASSERT_TRUE(poll_until([&] { return logged("热键事件泵线程已启动"); }, 20s)) << log();
    // Texts are drawn with the full atlas only once it is ready (before it,
    // Chinese shows as "?").
    ASSERT_TRUE(poll_until([&] { return logged("字体图集就绪"); }, 30s)) << log();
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

  // The full result window by its shortcut: Alt+Shift+F unless the test
  // bound another.
  tvltest::app::WindowInfo open_results() {
    display_->key(results_keys_);
    std::optional<tvltest::app::WindowInfo> w;
    EXPECT_TRUE(poll_until([&] { return (w = results_window()).has_value() && w->viewable; }, 20s)) << log();
    return w.value_or(tvltest::app::WindowInfo{});
  }

  // The gear at the right of the result window's title bar. Skips while
  // the settings window is not wired to it yet.
  tvltest::app::WindowInfo open_settings_by_gear() {
    auto r = open_results();
    size_t opened = count("打开设置窗口(此前");
    // The window takes clicks once the window manager has given it the
    // focus.
    EXPECT_TRUE(poll_until([&] { return display_->active(r.id); }, 10s)) << log();
    size_t clicks = count("标题栏齿轮点击");
    display_->click_in(r, r.w - 34, 16);
    EXPECT_TRUE(more("标题栏齿轮点击", clicks)) << log();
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

  // Drags a window by its title bar `times` times, to and fro, through the
  // window manager as a hand does; the window where it is let go.
  tvltest::app::WindowInfo move_by_hand(const tvltest::app::WindowInfo& w, int times) {
    auto xdotool = [&](const std::string& args) { display_->run("xdotool " + args); };
    auto geometry = [&]() -> std::optional<tvltest::app::Geometry> {
      auto got = display_->info(w.id);
      if (!got) return std::nullopt;
      return tvltest::app::Geometry{got->x, got->y, got->w, got->h};
    };
    tvltest::app::WindowInfo now = w;
    for (int i = 0; i < times; ++i) {
      const int dx = i % 2 ? -40 : 50, dy = i % 2 ? -30 : 36;
      const tvltest::app::WindowInfo from = now;
      EXPECT_TRUE(tvltest::app::drag_by_hand(xdotool, from.x + from.w / 2, from.y + 14, dx, dy, geometry))
          << "drag " << i << " did not move " << from.id << " from " << from.x << "," << from.y << ": " << log();
      now = display_->info(w.id).value_or(from);
      EXPECT_GE(std::abs(now.x - from.x), std::abs(dx) / 2) << "drag " << i << ": " << now.x << " from " << from.x;
      EXPECT_GE(std::abs(now.y - from.y), std::abs(dy) / 2) << "drag " << i << ": " << now.y << " from " << from.y;
    }
    return now;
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
    const char* dir = std::getenv("TVL_SETTINGS_SHOT_DIR");
    if (!dir) return;
    // The pointer off the controls, and the picture settled (two grabs alike).
    display_->run("xdotool mousemove " + std::to_string(w.x + w.w / 2) + " " + std::to_string(w.y + 22));
    std::optional<Shot> last;
    poll_until([&] {
      auto s = grab_window(w);
      bool same = s && last && s->px.size() == last->px.size() &&
                  std::equal(s->px.begin(), s->px.end(), last->px.begin(), [](Rgb a, Rgb b) { return a.near(b, 0); });
      last = std::move(s);
      return same;
    }, 3s);
    display_->run("import -window " + w.id + " '" + std::string(dir) + "/" + name + "-" + theme() + ".png'");
  }
  // Scrolls the body by `notches` of the wheel (down when positive).
  void scroll(const tvltest::app::WindowInfo& w, int notches) {
    display_->run("xdotool mousemove " + std::to_string(w.x + w.w / 2) + " " + std::to_string(w.y + w.h / 2) + " click --repeat " +
                  std::to_string(std::abs(notches)) + " --delay 30 " + (notches > 0 ? "5" : "4"));
  }

  std::optional<Shot> grab_window(const tvltest::app::WindowInfo& w) { return grab(display_->name(), w.id); }

  // The settings window's frames finished so far, as the host's frame trace
  // logs them (an application started with TVL_TRACE_GUI), in either
  // language's title: those drawn and those that would have drawn what the
  // window shows already (the host leaves the screen alone then). Either
  // way the screen shows that frame. A frame left undrawn because more
  // input follows at once is not one: the next one is.
  size_t frames_finished() {
    size_t n = 0;
    for (const char* title : {":设置 ", ":Settings "})
      for (const char* outcome : {"绘制", "画面未变"}) n += count(std::string(title) + outcome);
    return n;
  }
  // The settings window's last lines of the frame trace, for a failure.
  std::string last_frames(size_t lines = 8) {
    std::istringstream in(log());
    std::vector<std::string> kept;
    for (std::string line; std::getline(in, line);)
      if (line.find("帧 #") != std::string::npos && (line.find(":设置 ") != std::string::npos || line.find(":Settings ") != std::string::npos))
        kept.push_back(line);
    std::string out;
    for (size_t i = kept.size() > lines ? kept.size() - lines : 0; i < kept.size(); ++i) out += kept[i] + "\n";
    return out;
  }
  // Puts the pointer at a point of the window.
  void point_at(const tvltest::app::WindowInfo& w, int x, int y) {
    display_->run("xdotool mousemove " + std::to_string(w.x + x) + " " + std::to_string(w.y + y));
  }
  // The window's picture once it shows everything that happened before the
  // call: the window runs frames only when something happens, and two
  // grabs alike say nothing of a frame still to come. So two frames
  // finished after the call (the first may have been under way at it),
  // each brought at once by a one-point stir of the pointer, which lies in
  // the window and ends where it was; then two grabs alike, the last frame
  // being on the screen. A stir that changes nothing on screen brings a
  // frame the host does not draw again, and that frame counts: waiting for
  // one drawn would wait for ever on a window that had settled already.
  // The window must have been started with the frame trace.
  std::optional<Shot> settled(const tvltest::app::WindowInfo& w) {
    for (const char* stir : {"1 0", "-- -1 0"}) {
      size_t finished = frames_finished();
      display_->run(std::string("xdotool mousemove_relative ") + stir);
      if (!poll_until([&] { return frames_finished() > finished; }, 20s)) {
        ADD_FAILURE() << "the settings window finished no frame after " << finished << "; its last frames:\n"
                      << last_frames();
        return std::nullopt;
      }
    }
    std::optional<Shot> last, now;
    if (!poll_until([&] {
          now = grab_window(w);
          bool same = now && last && now->px.size() == last->px.size() &&
                      std::equal(now->px.begin(), now->px.end(), last->px.begin(), [](Rgb a, Rgb b) { return a.near(b, 0); });
          last = now;
          return same;
        }, 10s)) {
      ADD_FAILURE() << "the settings window's picture kept changing";
      return std::nullopt;
    }
    return now;
  }

  // Clicks a point of the settings window; the window takes it once it has
  // the focus, so the click that focuses it counts too.
  void click(const tvltest::app::WindowInfo& w, int x, int y) { display_->click_in(w, x, y); }

  // Starts recording the quick-search shortcut with a click on its field
  // (the third row of the General card); false when it did not start.
  bool record_quick_search(const tvltest::app::WindowInfo& w, const Card& general) {
    // A window without the focus refuses to record: the click waits for it.
    if (!poll_until([&] { return display_->active(w.id); }, 10s)) return false;
    size_t started = count("快捷键录制开始(");
    click(w, general.right - 92, general.rows[2].cy());
    return more("快捷键录制开始(", started);
  }

  // Whether the switch at the right of `row` shows on: its track is the
  // accent colour beside the knob.
  bool switch_on(const tvltest::app::WindowInfo& w, const Card& card, const Row& row) {
    auto s = grab_window(w);
    if (!s) return false;
    Rgb p = s->at(card.right - 54 + 5, row.cy());
    return p.b > 200 && p.r < 80;
  }

  // The language drop-down of the General card: opens its menu and picks
  // entry `i` (0 system, 1 简体中文, 2 English). The menu is found by what
  // changed below the field, and its three entries share its height.
  void choose_language(const tvltest::app::WindowInfo& w, const Card& general, int i) {
    const Row& row = general.rows[1];
    int fx = general.right - 168, fbottom = row.cy() + 14;
    auto before = grab_window(w);
    ASSERT_TRUE(before);
    click(w, fx + 60, row.cy());
    int top = -1, bottom = -1;
    ASSERT_TRUE(poll_until([&] {
      auto s = grab_window(w);
      if (!s) return false;
      top = bottom = -1;
      for (int y = fbottom + 1; y < std::min(s->h, fbottom + 120); ++y)
        if (!s->at(fx + 10, y).near(before->at(fx + 10, y), 4)) {
          if (top < 0) top = y;
          bottom = y + 1;
        }
      return top > 0 && bottom - top > 30;
    }, 5s)) << "the language menu did not open";
    // 6 points of padding above and below the entries.
    float entry = float(bottom - top - 12) / 3;
    click(w, fx + 40, int(float(top) + 6 + entry * (float(i) + 0.5f)));
  }

  // The tray's menu through the watcher's item: ContextMenu as a panel sends
  // it; the application picks the next TVL_TRAY_STANDIN_CHOICES entry.
  std::string tray_service() {
    std::istringstream in(slurp(h_ + "/watcher.txt"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("registered ")) {
        std::istringstream words(line.substr(11));
        std::string service;
        words >> service;
        return service;
      }
    return {};
  }
  // The tray's own pop-up, drawn (no stand-in), with the login item on or off.
  void tray_menu_lines_up(bool ticked);
  // Opens the tray's menu and returns the line the application logged for it.
  std::string tray_menu() {
    size_t before = count("托盘菜单项:");
    tvltest::shell_output("DBUS_SESSION_BUS_ADDRESS=" + bus_ + " dbus-send --session --print-reply --reply-timeout=5000 --dest=" +
                          tray_service() + " /StatusNotifierItem org.kde.StatusNotifierItem.ContextMenu int32:10 int32:10");
    if (!more("托盘菜单项:", before)) return {};
    return last_line("托盘菜单项:");
  }

  std::unique_ptr<tvltest::TempDir> home_;
  // A palette binding openbox leaves alone (super is the Ctrl key here).
  std::string settings_text_ = "palette_hotkey = \"super+alt+KeyP\"\ncheck_updates = false\n";
  std::string results_keys_ = "alt+shift+f";  // the full window's binding, for xdotool
  std::string h_, bus_ = "unix:path=/nonexistent", skip_;
  std::unique_ptr<tvltest::app::PrivateDesktop> display_;
  std::unique_ptr<tvltest::FakeDaemon> fake_;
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
  // card's header (52 high) below them. Until the daemon's list is in, the
  // header carries a line of note more: the layout is judged once the
  // window has drawn the list.
  ASSERT_TRUE(poll_until([&] { return logged("排除目录 list 完成("); }, 10s)) << log();
  std::vector<Card> top;
  EXPECT_TRUE(poll_until([&] {
    top = cards(w, 3);
    return top.size() >= 3 && top[2].rows[0].height() == 52;
  }, 10s)) << (top.size() >= 3 ? top[2].rows[0].height() : 0);
  ASSERT_GE(top.size(), 3u) << log();
  EXPECT_EQ(top[0].rows.size(), 1u);
  EXPECT_EQ(top[0].rows[0].height(), 44);
  EXPECT_EQ(top[1].rows.size(), 4u);
  for (const Row& r : top[1].rows) EXPECT_EQ(r.height(), 44);
  EXPECT_EQ(top[2].rows[0].height(), 52);
  EXPECT_EQ(top[0].left, 24);
  shot(w, "settings-zh");
  // At the bottom: About with two rows, then External Disks, drawn once
  // the daemon's volume preferences are in (its switch row carries a note
  // until then).
  ASSERT_TRUE(poll_until([&] { return logged("卷偏好读取完成"); }, 10s)) << log();
  scroll(w, 30);
  std::vector<Card> bottom;
  ASSERT_TRUE(poll_until([&] {
    auto s = grab(display_->name(), w.id);
    bottom = s ? find_cards(*s) : std::vector<Card>{};
    return bottom.size() >= 2 && bottom[bottom.size() - 2].rows.size() == 2 && bottom.back().rows[0].height() == 44;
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

// Large text, picked in the Appearance card: saved, and every window's
// text is drawn larger at once — the settings window's own labels and card
// titles, the result window's search field and the palette's hint.
TEST_F(SettingsE2E, LargeTextRescalesAllThreeWindows) {
  start_daemon();
  start_app();
  // The palette's empty-state hint, between the field and the footer.
  auto palette_text = [&] {
    size_t focused = count("→ Some(true)");
    display_->key("ctrl+alt+p");
    EXPECT_TRUE(poll_until([&] { return palette_mapped() && count("→ Some(true)") > focused; }, 10s)) << log();
    auto p = display_->window("^palette$");
    Box b;
    poll_until([&] {
      auto s = p ? grab(display_->name(), p->id) : std::nullopt;
      b = s ? ink_box(*s, 60, s->w - 200, 120, s->h - 45) : Box{};
      return b.w() > 0;
    }, 5s);
    display_->key("Escape");
    EXPECT_TRUE(poll_until([&] { return !palette_mapped(); }, 10s));
    return b;
  };
  Box palette_before = palette_text();
  // Both windows are moved by hand before they are clicked, as a day of
  // use moves them: the gear, then the text-size control.
  move_by_hand(open_results(), 2);
  auto w = open_settings_by_gear();
  SKIP_WHILE_WAITING();
  ASSERT_FALSE(w.id.empty()) << log();
  w = move_by_hand(w, 3);
  auto r = results_window().value_or(tvltest::app::WindowInfo{});
  // The search field's placeholder, right of its magnifier.
  auto results_text = [&] {
    auto s = grab(display_->name(), r.id);
    return s ? ink_box(*s, 48, 360, 38, 78) : Box{};
  };
  // The Appearance card's label.
  auto settings_text = [&](const std::vector<Card>& c) {
    auto s = grab_window(w);
    const Row& row = c.at(0).rows.at(0);
    return s ? ink_box(*s, c[0].left + 8, c[0].left + 140, row.top + 4, row.bottom - 4) : Box{};
  };
  Box results_before = results_text();
  auto c = cards(w, 2);
  ASSERT_GE(c.size(), 2u);
  Box label_before = settings_text(c);
  int general_top = c[1].top;

  size_t saved = count("设置字号 →");
  const Row& size_row = c[0].rows[0];
  click(w, c[0].right - 47, size_row.cy());  // the third segment, "大"
  ASSERT_TRUE(more("设置字号 →", saved)) << log();
  EXPECT_NE(last_line("设置字号 →").find("设置字号 → Large(scale 1.15)"), std::string::npos) << log();
  EXPECT_NE(settings_toml().find("font_size = \"large\""), std::string::npos) << settings_toml();

  // The card titles grow, so the General card moves down; its label is drawn
  // about 15 % wider, and so are the other windows' texts.
  std::vector<Card> after;
  ASSERT_TRUE(poll_until([&] {
    auto s = grab_window(w);
    after = s ? find_cards(*s) : std::vector<Card>{};
    return after.size() >= 2 && after[1].top > general_top;
  }, 10s)) << general_top;
  auto grew = [](Box a, Box b) { return a.w() > 0 && b.w() * 100 >= a.w() * 108 && b.h() >= a.h(); };
  Box label_after = settings_text(after);
  EXPECT_TRUE(grew(label_before, label_after)) << label_before.w() << " → " << label_after.w();
  Box results_after;
  EXPECT_TRUE(poll_until([&] { return grew(results_before, results_after = results_text()); }, 10s))
      << results_before.w() << " → " << results_after.w();
  Box palette_after = palette_text();
  EXPECT_TRUE(grew(palette_before, palette_after)) << palette_before.w() << " → " << palette_after.w();
}

// The login item from the window and from the tray, and the language: the
// window's title, its body, the full window's status bar and the tray's
// menu follow English and 中文.
TEST_F(SettingsE2E, TheLoginSwitchAgreesWithTheTrayAndTheLanguageRetextsEverything) {
  start_tray_host();
  start_daemon();
  // The tray's stand-in menu: open the settings window, then only show the
  // menu, then switch the login item from the tray, then show it twice.
  start_app({"TVL_TRAY_STANDIN_CHOICES=settings,,autostart,,"}, true);
  ASSERT_TRUE(poll_until([&] { return !tray_service().empty(); }, 20s)) << log() << slurp(h_ + "/watcher.txt");
  size_t opened = count("打开设置窗口(此前");
  std::string menu = tray_menu();
  auto w = wait_settings(opened);
  SKIP_WHILE_WAITING();
  ASSERT_FALSE(w.id.empty()) << log();
  EXPECT_TRUE(logged("托盘:打开设置")) << log();
  // The installed product registered itself at its first start.
  EXPECT_NE(menu.find("[x] 开机自启"), std::string::npos) << menu;
  auto c = cards(w, 2);
  ASSERT_GE(c.size(), 2u);
  ASSERT_EQ(c[1].rows.size(), 4u);
  const Card& general = c[1];
  EXPECT_TRUE(poll_until([&] { return switch_on(w, general, general.rows[0]); }, 10s));

  // Off in the window: the tray's tick follows.
  size_t switched = count("设置页:开机自启 → 实际");
  click(w, general.right - 35, general.rows[0].cy());
  ASSERT_TRUE(more("设置页:开机自启 → 实际", switched)) << log();
  EXPECT_NE(last_line("设置页:开机自启 → 实际").find("实际未启用"), std::string::npos);
  EXPECT_TRUE(poll_until([&] { return !switch_on(w, general, general.rows[0]); }, 10s));
  menu = tray_menu();
  EXPECT_NE(menu.find("[ ] 开机自启"), std::string::npos) << menu;
  // On from the tray: the window's switch follows.
  menu = tray_menu();
  EXPECT_NE(menu.find("[ ] 开机自启"), std::string::npos) << menu;
  ASSERT_TRUE(poll_until([&] { return logged("托盘:开机自启 → 已启用"); }, 10s)) << log();
  EXPECT_TRUE(poll_until([&] { return switch_on(w, general, general.rows[0]); }, 10s)) << log();
  EXPECT_TRUE(fs::exists(h_ + "/cfg/autostart/com.velmar.tovalo.desktop"));

  // English: the window's title, the full window's status and the tray.
  size_t status_lines = count("状态栏:");
  size_t set = count("设置语言 →");
  choose_language(w, general, 2);
  ASSERT_TRUE(more("设置语言 →", set)) << log();
  EXPECT_NE(last_line("设置语言 →").find("设置语言 → En(En)"), std::string::npos) << log();
  EXPECT_NE(settings_toml().find("language = \"en\""), std::string::npos) << settings_toml();
  EXPECT_TRUE(poll_until([&] { return display_->viewable("^Settings$"); }, 10s)) << log();
  EXPECT_FALSE(display_->window("^设置$")) << "the old title stays";
  shot(*settings_window(), "settings-en");
  // The full window re-texts its status bar when it draws next.
  open_results();
  EXPECT_TRUE(poll_until([&] { return count("状态栏:") > status_lines && last_line("状态栏:").find("Ready") != std::string::npos; },
                         10s)) << log();
  menu = tray_menu();
  EXPECT_NE(menu.find("[x] Launch at Login"), std::string::npos) << menu;
  EXPECT_NE(menu.find("Engine: Ready"), std::string::npos) << menu;

  // 中文 again.
  auto en = settings_window();
  ASSERT_TRUE(en) << log();
  // The full window came up over it: the settings window to the front again.
  display_->run("xdotool windowactivate --sync " + en->id);
  set = count("设置语言 →");
  choose_language(*en, general, 1);
  ASSERT_TRUE(more("设置语言 →", set)) << log();
  EXPECT_NE(last_line("设置语言 →").find("设置语言 → ZhHans(ZhHans)"), std::string::npos) << log();
  EXPECT_TRUE(poll_until([&] { return display_->viewable("^设置$"); }, 10s)) << log();
  EXPECT_TRUE(poll_until([&] { return last_line("状态栏:").find("就绪") != std::string::npos; }, 10s)) << log();
  menu = tray_menu();
  EXPECT_NE(menu.find("[x] 开机自启"), std::string::npos) << menu;
}

// Recording the quick-search shortcut: a click on its field, then
// Ctrl+Shift+K. The new one toggles the palette, the old one nothing;
// Escape while recording keeps the binding, Backspace restores the default.
TEST_F(SettingsE2E, RecordingRebindsTheQuickSearchShortcut) {
  start_daemon();
  start_app();
  auto w = open_settings_by_gear();
  SKIP_WHILE_WAITING();
  ASSERT_FALSE(w.id.empty()) << log();
  auto c = cards(w, 2);
  ASSERT_GE(c.size(), 2u);
  ASSERT_EQ(c[1].rows.size(), 4u);
  auto record = [&] { return record_quick_search(w, c[1]); };
  // Shows the palette with `keys` and hides it with the same keys; false
  // when it never shows.
  auto toggles = [&](const std::string& keys) {
    display_->key(keys);
    if (!poll_until([&] { return palette_mapped(); }, 5s)) return false;
    display_->key("Escape");
    return poll_until([&] { return !palette_mapped(); }, 5s);
  };

  ASSERT_TRUE(record()) << log();
  EXPECT_TRUE(logged("全局热键已挂起(录制期不会触发旧动作)")) << log();
  size_t registered = count("已注册(Palette;");
  display_->key("ctrl+shift+k");
  ASSERT_TRUE(more("已注册(Palette;", registered)) << log();
  EXPECT_NE(last_line("已注册(Palette;").find("设置已保存:是"), std::string::npos) << log();
  EXPECT_NE(settings_toml().find("palette_hotkey = \"shift+super+KeyK\""), std::string::npos) << settings_toml();
  EXPECT_TRUE(toggles("ctrl+shift+k")) << log();
  // The old one is gone: after it, the new one shows the palette (it would
  // hide it had the old one shown it).
  size_t toggled = count("悬浮条隐藏");
  display_->key("ctrl+alt+p");
  display_->key("ctrl+shift+k");
  ASSERT_TRUE(poll_until([&] { return palette_mapped(); }, 5s)) << log();
  display_->key("Escape");
  ASSERT_TRUE(poll_until([&] { return !palette_mapped(); }, 5s));
  EXPECT_EQ(count("悬浮条隐藏"), toggled + 1) << log();

  // Escape ends the recording with the binding it had.
  ASSERT_TRUE(record()) << log();
  size_t ended = count("快捷键录制结束(Palette)");
  display_->key("Escape");
  ASSERT_TRUE(more("快捷键录制结束(Palette)", ended)) << log();
  EXPECT_NE(settings_toml().find("palette_hotkey = \"shift+super+KeyK\""), std::string::npos) << settings_toml();
  EXPECT_TRUE(toggles("ctrl+shift+k")) << log();

  // Backspace puts the default back (Alt+Space here, where nothing else
  // holds it) and the file forgets the binding.
  ASSERT_TRUE(record()) << log();
  size_t reset = count("快捷键已恢复默认(Palette;");
  display_->key("BackSpace");
  ASSERT_TRUE(more("快捷键已恢复默认(Palette;", reset)) << log();
  EXPECT_EQ(settings_toml().find("palette_hotkey"), std::string::npos) << settings_toml();
  EXPECT_TRUE(toggles("alt+space")) << log();
  toggled = count("悬浮条隐藏");
  display_->key("ctrl+shift+k");
  display_->key("alt+space");
  ASSERT_TRUE(poll_until([&] { return palette_mapped(); }, 5s)) << log();
  display_->key("Escape");
  ASSERT_TRUE(poll_until([&] { return !palette_mapped(); }, 5s));
  EXPECT_EQ(count("悬浮条隐藏"), toggled + 1) << log();
}

// fcitx5 keeps Ctrl+Alt+J for a spelling hint of its own (its keyboard
// mode, with its spell addon): the combination never reaches the window
// and cannot be recorded; the recorder says it is taken, as it does for a
// combination another program has grabbed, and records the next one.
TEST_F(SettingsE2E, ACombinationTheInputMethodKeepsIsReportedTaken) {
  if (!tvltest::have_tool("fcitx5") || !fs::exists("/usr/share/fcitx5/addon/spell.conf"))
    GTEST_SKIP() << "fcitx5 with its spell addon is not installed";
  start_daemon();
  fs::create_directories(h_ + "/cfg/fcitx5");
  std::ofstream(h_ + "/cfg/fcitx5/profile") << "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=keyboard-us\n\n"
                                               "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n[GroupOrder]\n0=Default\n";
  std::ofstream(h_ + "/cfg/fcitx5/config") << "[Behavior]\nActiveByDefault=False\n";
  pid_t fcitx = tvltest::spawn_on_path({"fcitx5", "--disable=all", "--enable=xim,keyboard,xcb,spell"}, env(),
                                       h_ + "/fcitx.log");
  struct Stop {
    pid_t pid;
    ~Stop() { tvltest::app::stop_child(pid); }
  } stop{fcitx};
  ASSERT_TRUE(poll_until([&] {
    return tvltest::shell_output("DISPLAY=" + display_->name() + " xprop -root XIM_SERVERS").find("@server=fcitx") !=
           std::string::npos;
  }, 20s)) << slurp(h_ + "/fcitx.log");
  start_app({"XMODIFIERS=@im=fcitx"});
  ASSERT_TRUE(poll_until([&] { return logged("输入法服务已连接"); }, 20s)) << log();
  auto w = open_settings_by_gear();
  SKIP_WHILE_WAITING();
  ASSERT_FALSE(w.id.empty()) << log();
  auto c = cards(w, 2);
  ASSERT_GE(c.size(), 2u);
  ASSERT_EQ(c[1].rows.size(), 4u);
  ASSERT_TRUE(record_quick_search(w, c[1])) << log();
  const std::string taken = "快捷键录制提示(Palette):注册失败(可能被系统或其他应用占用): 已被输入法占用";
  size_t notes = count(taken);
  display_->key("ctrl+alt+j");
  ASSERT_TRUE(more(taken, notes)) << log();
  EXPECT_FALSE(logged("已注册(Palette;")) << log();
  if (const char* shot = std::getenv("TVL_SETTINGS_TAKEN_SCREENSHOT"))
    tvltest::shell_output("DISPLAY=" + display_->name() + " import -window root " + shot);
  // Still recording: a combination nothing keeps is taken.
  size_t registered = count("已注册(Palette;");
  display_->key("ctrl+shift+k");
  ASSERT_TRUE(more("已注册(Palette;", registered)) << log();
  EXPECT_NE(settings_toml().find("palette_hotkey = \"shift+super+KeyK\""), std::string::npos) << settings_toml();
}

// The Index card: the daemon's own list, Add Folder through zenity (the
// daemon then leaves the folder out), a cancelled pick, and Restore
// Defaults, which asks first — Return is its Cancel.
TEST_F(SettingsE2E, ExcludedFoldersComeFromTheDaemonAndChangeThroughIt) {
  start_daemon();
  ASSERT_NE(cli("query secret-plan").find("secret-plan.txt"), std::string::npos);
  // One entry beyond the defaults, so the list the window shows is the
  // daemon's.
  cli("exclude add " + h_ + "/tree/node_modules/pkg");
  start_app();
  auto w = open_settings_by_gear();
  SKIP_WHILE_WAITING();
  ASSERT_FALSE(w.id.empty()) << log();
  ASSERT_TRUE(poll_until([&] { return logged("排除目录 list 完成("); }, 10s)) << log();
  // The daemon's entries, one indented line each after its heading.
  auto daemon_entries = [&] {
    std::istringstream in(cli("exclude list"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("  ")) n++;
    return n;
  };
  // The Index card, whole: its header (52 high) and one row per entry. The
  // body is scrolled down a notch at a time until it is all in view.
  auto index_card = [&](size_t rows) {
    std::optional<Card> found;
    auto whole = [&] {
      auto s = grab_window(w);
      for (const Card& c : s ? find_cards(*s) : std::vector<Card>{})
        if (!c.rows.empty() && c.rows[0].height() == 52 && c.rows.size() == rows && c.rows.back().height() == 40) found = c;
      return found.has_value();
    };
    scroll(w, -30);
    for (int i = 0; i < 20 && !poll_until(whole, 400ms); ++i) scroll(w, 1);
    return found;
  };
  size_t n = daemon_entries();
  ASSERT_EQ(n, 9u) << cli("exclude list");
  // Not the eight the window shows before the daemon answers.
  auto index = index_card(1 + n);
  ASSERT_TRUE(index) << n << " entries: " << cli("exclude list");
  const Row& header = index->rows[0];

  // Add Folder: zenity over the window, attached to it.
  std::ofstream(h_ + "/zenity-answer.txt") << h_ << "/tree/private\n";
  size_t added = count("排除目录 add 完成(");
  click(w, index->right - 16 - 20, header.cy());
  ASSERT_TRUE(more("排除目录 add 完成(", added, 20s)) << log();
  EXPECT_TRUE(logged("排除目录:添加 \"" + h_ + "/tree/private\"")) << log();
  std::string args = slurp(h_ + "/zenity-args.txt");
  EXPECT_NE(args.find("--file-selection --directory --attach=" + std::to_string(std::stoul(w.id, nullptr, 0))),
            std::string::npos) << args;
  EXPECT_NE(cli("exclude list").find(h_ + "/tree/private"), std::string::npos) << cli("exclude list");
  EXPECT_TRUE(poll_until([&] { return cli("query secret-plan").find("secret-plan.txt") == std::string::npos; }, 20s));
  EXPECT_EQ(daemon_entries(), n + 1);
  index = index_card(2 + n);
  ASSERT_TRUE(index) << "the new entry is listed";

  // A cancelled pick changes nothing.
  std::ofstream(h_ + "/zenity-answer.txt").flush();
  size_t cancelled = count("排除目录:取消添加(未选择目录)");
  click(w, index->right - 16 - 20, index->rows[0].cy());
  ASSERT_TRUE(more("排除目录:取消添加(未选择目录)", cancelled, 20s)) << log();
  EXPECT_EQ(daemon_entries(), n + 1);

  // Restore Defaults asks; Return is Cancel, and the list stays.
  auto alert_up = [&] { return display_->viewable("^alert$"); };
  size_t kept = count("排除目录:取消恢复默认");
  click(w, index->right - 150, index->rows[0].cy());
  ASSERT_TRUE(poll_until([&] { return alert_up() || count("排除目录:取消恢复默认") > kept; }, 10s)) << log();
  if (!alert_up()) GTEST_SKIP() << "the confirmation alert is not drawn yet";
  shot(*display_->window("^alert$"), "settings-confirm");
  display_->key("Return");
  ASSERT_TRUE(poll_until([&] { return !alert_up(); }, 10s));
  EXPECT_TRUE(poll_until([&] { return logged("排除目录:取消恢复默认"); }, 10s)) << log();
  EXPECT_NE(cli("exclude list").find(h_ + "/tree/private"), std::string::npos);
  EXPECT_FALSE(logged("排除目录 reset 完成")) << log();
}

// Two tmpfs disks under the volumes folder: listed in the External Disks
// card once the daemon's preferences are read, and a disk's switch writes
// the daemon's preferences.
TEST_F(SettingsE2E, MountedDisksAreListedAndTheirSwitchesWriteThePreferences) {
  if (auto why = tvltest::mount_denied(h_)) GTEST_SKIP() << *why;
  tvltest::TmpfsMount usb(h_ + "/volumes/USBSTICK"), backup(h_ + "/volumes/Backup");
  ASSERT_TRUE(usb.mounted() && backup.mounted()) << usb.error();
  start_daemon();
  start_app();
  auto w = open_settings_by_gear();
  SKIP_WHILE_WAITING();
  ASSERT_FALSE(w.id.empty()) << log();
  scroll(w, 30);
  // The last card: its switch row and one row per disk (40 high).
  std::vector<Card> c;
  ASSERT_TRUE(poll_until([&] {
    auto s = grab_window(w);
    c = s ? find_cards(*s) : std::vector<Card>{};
    return !c.empty() && c.back().rows.size() == 3;
  }, 10s)) << (c.empty() ? 0 : c.back().rows.size()) << log();
  const Card& disks = c.back();
  EXPECT_EQ(disks.rows[0].height(), 44);
  EXPECT_EQ(disks.rows[1].height(), 40);
  EXPECT_EQ(disks.rows[2].height(), 40);
  shot(w, "settings-disks");
  size_t written = count("卷偏好写入");
  click(w, disks.right - 35, disks.rows[1].cy());
  ASSERT_TRUE(more("卷偏好写入", written)) << log();
  EXPECT_NE(last_line("卷偏好写入").find("卷偏好写入完成:auto=true"), std::string::npos) << log();
}

// What another program's grab of Alt+Space does to the quick-search row,
// with a full-window binding of four modifiers and a key: the fallback note
// under the row clears the separator below it, the five caps all show, and
// the field's tooltip stays in its row inside the window. In the display
// language and the theme of TVL_SETTINGS_SHOT_THEME; TVL_SETTINGS_SHOT_DIR
// keeps the pictures. Every picture is judged once the window has drawn
// what it was waiting for (the folder list, the disks' preferences, the
// language picked, the pointer's place), never after a time.
TEST_F(SettingsE2E, TheShortcutRowsNotesCapsAndTooltipsUnderTheKeysNames) {
  // Alt+Space taken, as a desktop's window menu takes it: the palette falls
  // back to its second default and says so under its row.
  std::unique_ptr<Display, int (*)(Display*)> other(XOpenDisplay(display_->name().c_str()), XCloseDisplay);
  ASSERT_TRUE(other);
  for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(other.get(), XKeysymToKeycode(other.get(), XK_space), Mod1Mask | extra, DefaultRootWindow(other.get()), True,
             GrabModeAsync, GrabModeAsync);
  XSync(other.get(), False);
  settings_text_ = "window_hotkey = \"ctrl+super+alt+shift+KeyK\"\ncheck_updates = false\n";
  start_daemon();
  start_app({"TVL_TRACE_GUI=1"});
  ASSERT_TRUE(poll_until([&] { return logged("Fallback {"); }, 10s)) << log();
  // The full window by that binding.
  results_keys_ = "ctrl+super+alt+shift+k";
  auto w = open_settings_by_gear();
  SKIP_WHILE_WAITING();
  ASSERT_FALSE(w.id.empty()) << log();
  // What the body waits for once open: its rows below move until both came.
  ASSERT_TRUE(poll_until([&] { return logged("排除目录 list 完成") && logged("卷偏好读取完成"); }, 20s)) << log();

  auto check = [&](const std::string& lang) {
    SCOPED_TRACE(lang);
    // The field shows its tooltip only while its window has the keyboard.
    ASSERT_TRUE(poll_until([&] { return display_->active(w.id); }, 10s)) << log();
    // The pointer off the controls, on the title.
    point_at(w, w.w / 2, 22);
    std::optional<Shot> s = settled(w);
    ASSERT_TRUE(s);
    // The General card with the note under its third row.
    std::vector<Card> c = find_cards(*s);
    ASSERT_TRUE(c.size() >= 2 && c[1].rows.size() == 4 && c[1].rows[2].height() > 44)
        << c.size() << " cards, " << (c.size() >= 2 ? c[1].rows.size() : 0) << " rows in the second";
    const Card& general = c[1];
    const Row& quick = general.rows[2];
    const Row& full = general.rows[3];
    // The note's ink keeps clear of the separator that ends the row.
    Box note = ink_box(*s, general.left + 16, general.right - 16, quick.top + 44, quick.bottom);
    ASSERT_GT(note.w(), 0) << "no note under the quick-search row";
    EXPECT_LE(note.y1, quick.bottom - 2) << "the note's ink reaches the separator at " << quick.bottom;
    EXPECT_GE(note.y0, quick.top + 44 + 1);

    // Five caps: the texts of five keycaps, apart by more than the letters
    // of one are.
    auto caps = [&](const Row& row) {
      int cy = row.top + 22, runs = 0, gap = 99, right = general.right - 16;
      int fill = s->at(right - 4, cy).luma();
      for (int x = general.left + 200; x < right; ++x) {
        bool ink = false;
        for (int y = cy - 6; y <= cy + 6; ++y) ink |= std::abs(s->at(x, y).luma() - fill) > 60;
        if (ink && gap >= 8) runs++;
        gap = ink ? 0 : gap + 1;
      }
      return runs;
    };
    EXPECT_EQ(caps(full), 5);
    EXPECT_EQ(caps(quick), 3);  // Alt Shift Space
    shot(w, "settings-shortcuts-" + lang);

    // The tooltip of the quick-search field: what changes when the pointer
    // rests on the field lies in the field's row and inside the window.
    const Shot before = *s;
    point_at(w, general.right - 16 - 20, quick.top + 22);
    s = settled(w);
    ASSERT_TRUE(s && s->px.size() == before.px.size());
    Box changed{s->w, s->h, 0, 0};
    for (int y = 0; y < s->h; ++y)
      for (int x = 0; x < s->w; ++x)
        if (!s->at(x, y).near(before.at(x, y), 2)) {
          changed.x0 = std::min(changed.x0, x), changed.y0 = std::min(changed.y0, y);
          changed.x1 = std::max(changed.x1, x + 1), changed.y1 = std::max(changed.y1, y + 1);
        }
    if (const char* dir = std::getenv("TVL_SETTINGS_SHOT_DIR"))
      display_->run("import -window " + w.id + " '" + std::string(dir) + "/settings-tooltip-" + lang + "-" + theme() + ".png'");
    ASSERT_GT(changed.w(), 0) << "the field showed nothing under the pointer";
    // More than the field's hover shade: the tooltip, left of the field.
    EXPECT_LT(changed.x0, general.right - 16 - 152 - 8) << "no tooltip beside the field";
    EXPECT_GE(changed.y0, quick.top);
    EXPECT_LE(changed.y1, quick.top + 44);
    EXPECT_GE(changed.x0, 8);
    EXPECT_LE(changed.x1, s->w - 8);
  };
  check("zh");
  size_t set = count("设置语言 →");
  std::vector<Card> c = cards(w, 2);
  ASSERT_GE(c.size(), 2u);
  choose_language(w, c[1], 2);
  ASSERT_TRUE(more("设置语言 →", set)) << log();
  ASSERT_TRUE(poll_until([&] { return display_->viewable("^Settings$"); }, 10s)) << log();
  w = *settings_window();
  check("en");
}

// The tray's own menu as a panel opens it (ContextMenu), with the login
// item off or on: the Launch at Login entry's text starts where every other
// entry's does, and its tick sits left of the texts. One application per
// display, as in the other cases.
TEST_F(SettingsE2E, TheTrayMenusLaunchAtLoginEntryLinesUpWithTheOthers) { tray_menu_lines_up(false); }
TEST_F(SettingsE2E, TheTrayMenusTickedLaunchAtLoginEntryLinesUpWithTheOthers) { tray_menu_lines_up(true); }

void SettingsE2E::tray_menu_lines_up(bool ticked) {
  start_tray_host();
  const auto items = tovalo_app::tray::build_menu(ticked).items;
  auto layout = tovalo_app::platform::mac::layout_menu(tovalo_app::ui::tray_menu_entries(items),
                                                       [](const std::string&) { return 0.0f; });
  // An entry whose program exists: the login item reads as on.
  if (ticked) {
    fs::create_directories(h_ + "/cfg/autostart");
    std::ofstream(h_ + "/cfg/autostart/com.velmar.tovalo.desktop")
        << "[Desktop Entry]\nType=Application\nName=tovalo\nExec=/bin/true\n";
  }
  start_app();
  ASSERT_TRUE(poll_until([&] { return !tray_service().empty(); }, 20s)) << log() << slurp(h_ + "/watcher.txt");
  size_t shown = count("托盘菜单项:");
  display_->run("xdotool mousemove 300 200");
  tvltest::shell_output("DBUS_SESSION_BUS_ADDRESS=" + bus_ + " dbus-send --session --print-reply --reply-timeout=5000 --dest=" +
                        tray_service() + " /StatusNotifierItem org.kde.StatusNotifierItem.ContextMenu int32:300 int32:200");
  ASSERT_TRUE(more("托盘菜单项:", shown)) << log();
  EXPECT_NE(last_line("托盘菜单项:").find(ticked ? "[x] 开机自启" : "[ ] 开机自启"), std::string::npos) << log();
  std::optional<tvltest::app::WindowInfo> menu;
  ASSERT_TRUE(poll_until([&] { return (menu = display_->window("^menu$", true)).has_value(); }, 10s)) << log();
  // From the screen (no compositor: what the pop-up shows), once two grabs
  // agree; the pop-up is mapped before its first frame is drawn, black until
  // then.
  Display* d = XOpenDisplay(display_->name().c_str());
  ASSERT_TRUE(d);
  std::string root = std::to_string(DefaultRootWindow(d));
  XCloseDisplay(d);
  std::optional<Shot> last, screen;
  poll_until([&] {
    screen = grab(display_->name(), root);
    if (screen && screen->at(menu->x + 3, menu->y + menu->h / 2).near(Rgb{0, 0, 0}, 2)) return false;
    bool same = screen && last && std::equal(screen->px.begin(), screen->px.end(), last->px.begin(), last->px.end(),
                                             [](Rgb a, Rgb b) { return a.near(b, 0); });
    last = screen;
    return same;
  }, 5s);
  ASSERT_TRUE(screen);
  if (const char* dir = std::getenv("TVL_SETTINGS_SHOT_DIR"))
    display_->run("import -window root -crop " + std::to_string(menu->w) + "x" + std::to_string(menu->h) + "+" +
                  std::to_string(menu->x) + "+" + std::to_string(menu->y) + " '" + dir + "/tray-menu-" +
                  (ticked ? "on-" : "off-") + theme() + ".png'");
  // Which columns of an entry's row hold ink.
  const Rgb fill = screen->at(menu->x + 3, menu->y + menu->h / 2);
  auto ink = [&](size_t i) {
    std::vector<bool> cols(size_t(menu->w), false);
    int top = menu->y + int(layout.rows[i].y), bottom = top + int(layout.rows[i].h);
    for (int x = 0; x < menu->w; ++x)
      for (int y = top + 3; y < bottom - 3; ++y)
        if (std::abs(screen->at(menu->x + x, y).luma() - fill.luma()) > 60) cols[size_t(x)] = true;
    return cols;
  };
  auto first = [](const std::vector<bool>& cols, int from) {
    for (size_t x = size_t(std::max(from, 0)); x < cols.size(); ++x)
      if (cols[x]) return int(x);
    return -1;
  };
  size_t autostart = 0;
  int start = -1;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].separator()) continue;
    if (items[i].check) {
      autostart = i;
      continue;
    }
    int x = first(ink(i), 0);
    if (start < 0) start = x;
    EXPECT_NEAR(x, start, 1) << items[i].text;
  }
  ASSERT_GT(start, 0) << "nothing drawn at " << menu->x << "," << menu->y;
  std::vector<bool> row = ink(autostart);
  if (!ticked) {
    EXPECT_NEAR(first(row, 0), start, 1) << "the unticked entry is indented";
  } else {
    // The tick left of the texts, then the text where the others start.
    int tick = first(row, 0);
    EXPECT_GE(tick, 0);
    EXPECT_LT(tick, start - 4) << "no tick left of the texts";
    EXPECT_NEAR(first(row, start - 3), start, 1) << "the ticked entry's text moved";
  }
  display_->key("Escape");
  EXPECT_TRUE(poll_until([&] { return !display_->viewable("^menu$"); }, 10s));
}

}  // namespace
