// The full result window end to end: a private X server with a window
// manager, the real tovalo_app opened from its palette with Alt+Enter, real
// clicks and drags by xdotool, and behind it either the real daemon on a
// generated tree with one folder it may not read, or a stand-in daemon that
// ignores the sort it is asked for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "testing/app/test_display.h"
#include "testing/app/test_support.h"
#include "client/paths.h"
#include "protocol/messages.h"
#include "testing/fake_daemon.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "util/fs.h"

// Xlib's macros come last; its Status would rename the protocol's.
#include "testing/app/monitors.h"
#undef Status

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tvltest::app::poll_until;

std::string read(const std::string& p) { return util::fs::read_file(p).value_or(""); }

// Output of a shell command line, standard error discarded.
std::string capture(const std::string& cmd) { return tvltest::shell_output(cmd); }

int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  int code = -1;
  poll_until([&] {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) != pid) return false;
    code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }, limit);
  return code;
}


class ResultsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"})
      if (!tvltest::have_tool(t)) GTEST_SKIP() << t << " is not installed";
    home_ = std::make_unique<tvltest::TempDir>("results");
    h_ = home_->path();
    fs::create_directories(h_ + "/stub");
    fs::create_directories(h_ + "/cfg");
    // The restart finds the daemon executable on PATH.
    fs::create_symlink(TOVALO_BIN, h_ + "/stub/tovalo");
    start_desktop("1440x900x24");
  }

  // The X server, of `screen` as Xvfb takes it, with the window manager on
  // it; a test may put another in place of the first before it starts the
  // application.
  void start_desktop(const std::string& screen) {
    if (wm_ > 0) kill(wm_, SIGTERM), wait_exit(wm_, 5s);
    if (x_.xvfb) kill(x_.xvfb->pid(), SIGTERM), x_.xvfb->wait(5s);
    x_.xvfb.reset();
    // Where the server reports its display: the last one's number must not
    // be read for the new one's.
    fs::remove(x_.dir.file("display"));
    ASSERT_TRUE(x_.start(screen)) << x_.xvfb->err();
    display_ = x_.name;
    std::string openbox = capture("command -v openbox");
    wm_ = tvltest::spawn(openbox.substr(0, openbox.find('\n')), {"--config-file", "/dev/null"}, env());
    ASSERT_TRUE(poll_until([&] { return x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }, 60s));
  }

  void TearDown() override {
    if (app_ > 0) kill(app_, SIGTERM), wait_exit(app_, 5s);
    if (home_) capture("HOME=" + h_ + " " TOVALO_BIN " stop");
    if (wm_ > 0) kill(wm_, SIGTERM), wait_exit(wm_, 5s);
    if (x_.xvfb) kill(x_.xvfb->pid(), SIGTERM), x_.xvfb->wait(5s);
    if (!locked_.empty()) ::chmod(locked_.c_str(), 0755);
  }

  std::vector<std::string> env(std::vector<std::string> extra = {}, bool with_display = true) {
    std::vector<std::string> e{"PATH=" + h_ + "/stub:" + std::getenv("PATH"), "HOME=" + h_,
                               "XDG_CONFIG_HOME=" + h_ + "/cfg", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                               "TVL_ROOTS=" + h_ + "/tree"};
    if (with_display) e.push_back("DISPLAY=" + display_);
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  std::string x(const std::string& cmd) { return capture("DISPLAY=" + display_ + " " + cmd); }
  std::string log() { return read(h_ + "/app.log"); }
  size_t count(const std::string& s) {
    std::string l = log();
    size_t n = 0;
    for (size_t p = l.find(s); p != std::string::npos; p = l.find(s, p + 1)) n++;
    return n;
  }
  bool logged(const std::string& s) { return log().find(s) != std::string::npos; }
  // The last status-bar line the window logged.
  std::string status_line() {
    std::string l = log();
    size_t p = l.rfind("状态栏:");
    if (p == std::string::npos) return {};
    return l.substr(p, l.find('\n', p) - p);
  }

  // A tree of a few thousand entries: 40 folders of 75 files, one file
  // named abc-NN.bin of a different size in each, a folder abc-folder, and
  // one folder the daemon may not read.
  void make_tree() {
    std::string t = h_ + "/tree";
    for (int d = 0; d < 40; ++d) {
      std::string dir = t + "/d" + std::to_string(100 + d);
      fs::create_directories(dir);
      for (int i = 0; i < 75; ++i) std::ofstream(dir + "/f" + std::to_string(i) + ".txt");
      char name[32];
      std::snprintf(name, sizeof name, "/abc-%02d.bin", d);
      std::ofstream(dir + name) << std::string(size_t(d) * 700 + 1, 'x');
    }
    fs::create_directories(t + "/abc-folder");
    locked_ = t + "/locked";
    fs::create_directories(locked_);
    std::ofstream(locked_ + "/abc-hidden.txt");
    ::chmod(locked_.c_str(), 0);
  }

  void start_daemon(const std::vector<std::string>& extra_env = {}) {
    // As root every folder is readable; without the two capabilities that
    // let root pass permission bits, the locked folder is a gap as for a user.
    std::vector<std::string> args{"start"};
    std::string bin = TOVALO_BIN;
    if (::geteuid() == 0) {
      args = {"--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-dac_override,-dac_read_search", TOVALO_BIN,
              "start"};
      bin = "/usr/bin/setpriv";
    }
    ASSERT_EQ(wait_exit(tvltest::spawn(bin, args, env(extra_env, false)), 10s), 0);
    ASSERT_TRUE(poll_until([&] { return capture("HOME=" + h_ + " " TOVALO_BIN " status").find("就绪") != std::string::npos; }, 30s));
  }

  void start_app() {
    std::string dir = h_ + "/Library/Application Support/tovalo";
    fs::create_directories(dir);
    std::ofstream(dir + "/settings.toml") << "palette_hotkey = \"super+alt+KeyP\"\n";
    const char* theme = std::getenv("TVL_RESULTS_SHOT_THEME");
    app_ = tvltest::spawn(TOVALO_APP_BIN, {}, env({std::string("TVL_APPEARANCE=") + (theme ? theme : "light")}),
                          h_ + "/app.log", h_ + "/app.log", true);
    ASSERT_TRUE(poll_until([&] { return logged("悬浮条窗属性"); }, 20s)) << log();
    // The shortcut works once its grab is in place.
    ASSERT_TRUE(poll_until([&] { return logged("热键事件泵线程已启动"); }, 20s)) << log();
  }

  void key(const std::string& k) { x("xdotool key --clearmodifiers " + k); }
  // An xdotool command line the application reads in one wake: it is
  // stopped while the line runs.
  void in_one_wake(const std::string& xdotool_args) {
    ASSERT_TRUE(tvltest::app::while_stopped(app_, [&] { x("xdotool " + xdotool_args); })) << "the application did not stop";
  }
  std::string at(int wx, int wy) { return std::to_string(win_x_ + wx) + " " + std::to_string(win_y_ + wy); }
  void click(int wx, int wy) {
    x("xdotool mousemove " + std::to_string(win_x_ + wx) + " " + std::to_string(win_y_ + wy) + " click 1");
  }

  // The palette with "abc", then Alt+Enter: the full window with that query.
  void open_full_window_with_abc() {
    size_t focused = count("→ Some(true)");
    key("ctrl+alt+p");
    ASSERT_TRUE(poll_until([&] { return count("→ Some(true)") > focused; }, 20s)) << log();
    x("xdotool type --delay 30 abc");
    ASSERT_TRUE(poll_until([&] { return logged("查询往返"); }, 20s)) << log();
    // A look at the palette's rows with their icons.
    if (const char* shot = std::getenv("TVL_PALETTE_SHOT")) {
      std::this_thread::sleep_for(500ms);
      x(std::string("import -window root ") + shot);
    }
    key("alt+Return");
    ASSERT_TRUE(poll_until([&] { return logged("⌥↵:打开完整窗口并带查询词 \"abc\""); }, 10s)) << log();
    ASSERT_TRUE(poll_until([&] { return locate_root(); }, 10s)) << log();
    ASSERT_TRUE(poll_until([&] { return logged("完整窗口结果:"); }, 20s)) << log();
  }

  // The root window's place and size on the screen, once it is shown.
  bool locate_root() {
    std::string id = x("xdotool search --onlyvisible --name '^tovalo$'");
    id = id.substr(0, id.find('\n'));
    if (id.empty()) return false;
    root_id_ = id;
    std::string info = x("xwininfo -id " + id);
    std::smatch m;
    auto num = [&](const char* label) {
      std::regex re(std::string(label) + R"(\s+(-?\d+))");
      return std::regex_search(info, m, re) ? std::stoi(m[1]) : -1;
    };
    win_x_ = num("Absolute upper-left X:");
    win_y_ = num("Absolute upper-left Y:");
    win_w_ = num("Width:");
    win_h_ = num("Height:");
    return info.find("IsViewable") != std::string::npos && win_w_ > 0;
  }

  bool maximized() {
    return x("xprop -id " + root_id_ + " _NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos;
  }
  // Double clicks on the title bar until the window is zoomed, or back
  // from it, as `want` says. ImGui times a double click by its frames, and a
  // loaded machine may draw those between the two presses so slowly that
  // they no longer read as one: a double click that did nothing is made
  // again, each a little aside from the last (two more clicks on the same
  // spot would count as the third and fourth of one run).
  bool zoom_by_double_click(bool want) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (!locate_root()) return false;
      x("xdotool mousemove " + at(400 + 40 * (zoom_spot_++ % 8), 16) + " click --repeat 2 --delay 80 1");
      if (poll_until([&] { return maximized() == want; }, 4s)) return true;
    }
    return false;
  }

  // The log line of the last answer the window took.
  std::string last_answer() {
    std::string l = log();
    size_t p = l.rfind("完整窗口结果:");
    return p == std::string::npos ? "" : l.substr(p, l.find('\n', p) - p);
  }
  // Waits until the newest query sent is `text` and its answer is in, and
  // returns the answer's line. An answer to an earlier text of the same
  // length (the "ab" on the way to "abc") cannot stand in for it.
  std::string answer_to(const std::string& text) {
    std::string sent = "完整窗口查询:\"" + text + "\",";
    std::string line;
    poll_until([&] {
      std::string l = log();
      size_t q = l.rfind("完整窗口查询:");
      if (q == std::string::npos || l.compare(q, sent.size(), sent) != 0) return false;
      size_t a = l.find("完整窗口结果:", q);
      if (a == std::string::npos) return false;
      line = l.substr(a, l.find('\n', a) - a);
      return true;
    }, 20s);
    return line;
  }
  // Waits for a new answer and returns its log line.
  std::string next_answer(size_t before) {
    poll_until([&] { return count("完整窗口结果:") > before; }, 20s);
    return last_answer();
  }

  std::unique_ptr<tvltest::TempDir> home_;
  std::string h_, display_, locked_, root_id_;
  tvltest::app::PrivateDisplay x_;
  pid_t wm_ = -1, app_ = -1;
  int win_x_ = 0, win_y_ = 0, win_w_ = 0, win_h_ = 0;
  int zoom_spot_ = 0;
};

TEST_F(ResultsE2E, SortsResizesCountsAndOpensTheGapsPanelOnARealDaemon) {
  make_tree();
  start_daemon();
  start_app();
  open_full_window_with_abc();
  // Its first opening: centred on the screen under the pointer (one
  // monitor, no panels).
  EXPECT_TRUE(poll_until([&] { return locate_root() && win_x_ == (1440 - win_w_) / 2 && win_y_ == (900 - win_h_) / 2; }, 10s))
      << win_x_ << "," << win_y_ << " " << win_w_ << "×" << win_h_;
  // Undecorated: the window draws its own title bar.
  EXPECT_NE(x("xprop -id " + root_id_ + " _MOTIF_WM_HINTS").find("0x2, 0x0, 0x0"), std::string::npos);
  // 40 files and the folder match; the one in the locked folder is not seen.
  ASSERT_TRUE(poll_until([&] { return status_line().find("41 项") != std::string::npos; }, 10s)) << status_line();
  EXPECT_NE(status_line().find("匹配"), std::string::npos);
  EXPECT_TRUE(poll_until([&] { return status_line().find("就绪") != std::string::npos; }, 10s)) << status_line();

  // Ctrl+A and new text, read in one wake: the text replaces the query
  // ("abc-0": ten files), as it does when typed slowly; and back to "abc".
  // (The opening, or a text on the way to the new one, may still have an
  // answer of its own coming, so the answer waited for is the new text's.)
  in_one_wake("key ctrl+a type abc-0");
  EXPECT_NE(answer_to("abc-0").find("10 行(共 10 项)"), std::string::npos) << log();
  in_one_wake("key ctrl+a type abc");
  EXPECT_NE(answer_to("abc").find("41 行(共 41 项)"), std::string::npos) << log();

  // Name: ascending, descending, relevance.
  struct Want {
    const char* click_log;
    const char* echo;
  } wants[] = {{"列头点击:Name → sort=Name(asc=true)", "回显 \"name\",降序 false"},
               {"列头点击:Name → sort=Name(asc=false)", "回显 \"name\",降序 true"},
               {"列头点击:Name → sort=Relevance(asc=true)", "回显 \"relevance\""}};
  for (const auto& w : wants) {
    size_t before = count("完整窗口结果:");
    click(60, 32 + 53 + 16);
    ASSERT_TRUE(poll_until([&] { return logged(w.click_log); }, 10s)) << log();
    std::string answer = next_answer(before);
    EXPECT_NE(answer.find(w.echo), std::string::npos) << answer;
    EXPECT_NE(answer.find("41 行"), std::string::npos) << answer;
  }

  // The boundary between size and date, dragged to the right: the date
  // column gives up what it can (down to its 110), however the moves fall
  // into frames, even all in one.
  float avail = float(win_w_ - 80);
  float name = avail - (96 + 160 + 300);
  int bx = int(16 + name + 16 + 96 + 8);
  int y = 32 + 53 + 16;
  in_one_wake("mousemove " + at(bx, y) + " mousedown 1 mousemove " + at(bx + 50, y) + " mousemove " + at(bx + 100, y) +
              " mouseup 1");
  EXPECT_TRUE(poll_until([&] { return logged("列宽拖拽结束:SizeMtime → 146/110/300"); }, 10s)) << log();

  // The badge counts the locked folder; a click opens the panel.
  ASSERT_TRUE(poll_until([&] { return logged("缺口徽标显示:1 个目录(未收录 1,变化未跟踪 0)"); }, 20s)) << log();
  click(win_w_ - 16 - 20, win_h_ - 14);
  EXPECT_TRUE(poll_until([&] { return logged("缺口徽标点击:展开缺口面板(共 1 个目录)"); }, 10s)) << log();

  // A look at the window as a user sees it: sorted by name, one row
  // selected, the panel open.
  if (const char* shot = std::getenv("TVL_RESULTS_SHOT")) {
    size_t before = count("完整窗口结果:");
    click(60, 32 + 53 + 16);
    next_answer(before);
    click(300, 32 + 53 + 33 + 30 * 2 + 15);
    std::this_thread::sleep_for(500ms);
    x("import -window " + root_id_ + " " + shot);
  }

  // Dragging the title bar moves the window, by the pointer's way, even
  // when the release is in before the window has seen the drag start.
  int old_x = win_x_, old_y = win_y_;
  in_one_wake("mousemove " + at(300, 16) + " mousedown 1 mousemove " + at(340, 40) + " mousemove " + at(380, 76) +
              " mouseup 1");
  EXPECT_TRUE(poll_until([&] { return locate_root() && win_x_ == old_x + 80 && win_y_ == old_y + 60; }, 10s))
      << win_x_ << "," << win_y_ << " from " << old_x << "," << old_y << " " << log();
  EXPECT_TRUE(logged("标题栏拖拽:StartDrag"));
}

// Moved and resized by hand, as often as a day brings, each time through
// the window manager (which takes the press over and hears its release):
// the window takes every click after, its title bar's drags and double
// clicks too, and so does the preview after its own moves, also once Space
// has closed and opened it again.
// Out of watches (a handful for some forty folders), the daemon indexes every
// folder and cannot follow most of them: the badge and the gaps panel count
// those apart from the folder it may not read, and count them whole, as the
// daemon does, not only the few it lists. TVL_RESULTS_SHOT_DIR keeps a
// picture of the panel.
TEST_F(ResultsE2E, FoldersNotFollowedAreCountedWholeApartFromTheOneNotIndexed) {
  make_tree();
  start_daemon({"TVL_TEST_WATCH_LIMIT=6"});
  // The daemon's own count of the folders it does not follow.
  uint64_t unfollowed = 0;
  ASSERT_TRUE(poll_until([&] {
    std::string out = capture("HOME=" + h_ + " " TOVALO_BIN " status");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(变化未跟踪\((\d+) 个目录)"))) return false;
    unfollowed = std::stoull(m[1]);
    return true;
  }, 20s)) << capture("HOME=" + h_ + " " TOVALO_BIN " status");
  // More than the panel lists.
  ASSERT_GT(unfollowed, 20u);
  start_app();
  open_full_window_with_abc();
  const std::string counted = "缺口徽标显示:" + std::to_string(unfollowed + 1) + " 个目录(未收录 1,变化未跟踪 " +
                              std::to_string(unfollowed) + ")";
  ASSERT_TRUE(poll_until([&] { return logged(counted); }, 20s)) << counted << "\n" << log();
  ASSERT_TRUE(locate_root());
  click(win_w_ - 16 - 20, win_h_ - 14);
  EXPECT_TRUE(poll_until([&] {
    return logged("缺口徽标点击:展开缺口面板(共 " + std::to_string(unfollowed + 1) + " 个目录)");
  }, 10s)) << log();
  if (const char* shots = std::getenv("TVL_RESULTS_SHOT_DIR")) {
    // The pointer off the badge, and a moment for the panel to be drawn.
    x("xdotool mousemove " + at(win_w_ / 2, 16));
    std::this_thread::sleep_for(500ms);
    x("import -window " + root_id_ + " " + std::string(shots) + "/results-gaps-unfollowed.png");
  }
}

TEST_F(ResultsE2E, WindowsMovedAndResizedByHandTakeEveryClickAfter) {
  make_tree();
  start_daemon();
  start_app();
  open_full_window_with_abc();
  auto xdotool = [&](const std::string& args) { x("xdotool " + args); };
  // The full window's place and size, read afresh.
  auto root_geometry = [&]() -> std::optional<tvltest::app::Geometry> {
    if (!locate_root()) return std::nullopt;
    return tvltest::app::Geometry{win_x_, win_y_, win_w_, win_h_};
  };
  ASSERT_TRUE(locate_root());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The title bar, dragged: the window moves as far, or nearly (the
    // first points of the way are the press's own); then the bottom-right
    // corner.
    int x0 = win_x_, y0 = win_y_, w0 = win_w_, h0 = win_h_;
    int dx = round == 0 ? 60 : -50, dy = round == 0 ? 40 : -30;
    ASSERT_TRUE(tvltest::app::drag_by_hand(xdotool, win_x_ + 300, win_y_ + 16, dx, dy, root_geometry))
        << "the title bar's drag did not move the window " << log();
    ASSERT_TRUE(locate_root());
    EXPECT_GE(std::abs(win_x_ - x0), std::abs(dx) / 2) << win_x_ << " from " << x0;
    EXPECT_GE(std::abs(win_y_ - y0), std::abs(dy) / 2) << win_y_ << " from " << y0;
    EXPECT_EQ(win_w_, w0);
    x0 = win_x_, y0 = win_y_;
    ASSERT_TRUE(tvltest::app::drag_by_hand(xdotool, win_x_ + win_w_ - 3, win_y_ + win_h_ - 3, -80, -50, root_geometry))
        << "the corner's drag did not resize the window " << log();
    ASSERT_TRUE(locate_root());
    EXPECT_LE(win_w_, w0 - 40) << win_w_ << "×" << win_h_ << " from " << w0 << "×" << h0;
    EXPECT_LE(win_h_, h0 - 25) << win_w_ << "×" << win_h_ << " from " << w0 << "×" << h0;
    EXPECT_EQ(win_x_, x0);
    EXPECT_EQ(win_y_, y0);
    // A column title's click sorts.
    size_t clicks = count("列头点击:Name");
    click(60, 32 + 53 + 16);
    EXPECT_TRUE(poll_until([&] { return count("列头点击:Name") > clicks; }, 10s)) << log();
    // A double click on the title bar zooms the window, another one
    // brings it back.
    for (bool want : {true, false}) {
      EXPECT_TRUE(zoom_by_double_click(want)) << "zoomed: " << !want << " " << log();
      ASSERT_TRUE(poll_until([&] { return locate_root() && (want || win_w_ < 1440); }, 5s));
    }
  }

  // The preview, from a row: moved by its title bar, its close button
  // closes it; opened again by Space, moved, closed again.
  auto preview_id = [&] {
    std::string id = x("xdotool search --onlyvisible --name '^abc-'");
    return id.substr(0, id.find('\n'));
  };
  ASSERT_TRUE(locate_root());
  click(300, 32 + 53 + 33 + 15);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("preview round " + std::to_string(round));
    key("space");
    std::string id;
    ASSERT_TRUE(poll_until([&] { return !(id = preview_id()).empty(); }, 10s)) << log();
    tvltest::app::WindowInfo p;
    auto place = [&] {
      std::string info = x("xwininfo -id " + id);
      std::smatch m;
      auto num = [&](const char* label) {
        return std::regex_search(info, m, std::regex(std::string(label) + R"(\s+(-?\d+))")) ? std::stoi(m[1]) : -1;
      };
      p = tvltest::app::WindowInfo{id, num("Absolute upper-left X:"), num("Absolute upper-left Y:"), num("Width:"),
                                   num("Height:"), true};
      return p.w > 0;
    };
    ASSERT_TRUE(poll_until(place, 5s));
    const int px0 = p.x, py0 = p.y;
    ASSERT_TRUE(tvltest::app::drag_by_hand(xdotool, p.x + p.w / 2, p.y + 16, 70, 50, [&]() -> std::optional<tvltest::app::Geometry> {
      if (!place()) return std::nullopt;
      return tvltest::app::Geometry{p.x, p.y, p.w, p.h};
    })) << "the preview did not move " << log();
    ASSERT_TRUE(place());
    EXPECT_GE(p.x - px0, 35) << p.x << "," << p.y << " from " << px0 << "," << py0;
    EXPECT_GE(p.y - py0, 25) << p.x << "," << p.y << " from " << px0 << "," << py0;
    // Its close button, the first of the three at the left of its title bar.
    x("xdotool mousemove " + std::to_string(p.x + 20) + " " + std::to_string(p.y + 16) + " click 1");
    EXPECT_TRUE(poll_until([&] { return preview_id().empty(); }, 10s)) << "the close button did nothing " << log();
    // The full window has the keyboard again for the next Space.
    ASSERT_TRUE(poll_until([&] {
      std::string a = x("xdotool getactivewindow");
      return !a.empty() && std::stoul(a, nullptr, 0) == std::stoul(root_id_, nullptr, 0);
    }, 10s)) << log();
  }
  if (const char* shots = std::getenv("TVL_RESULTS_SHOT_DIR"))
    x("import -window root " + std::string(shots) + "/results-after-moves.png");
}

TEST_F(ResultsE2E, AnEngineThatIgnoresTheSortIsFlaggedAndRestartEngineClearsIt) {
  fs::create_directories(h_ + "/tree/docs");
  for (auto f : {"abc-one.txt", "abc-two.txt", "abc-three.txt"}) std::ofstream(h_ + "/tree/docs/" + f) << "x";
  auto paths = client::DaemonPaths::from_home(h_);
  fs::create_directories(paths.data_dir);
  ::chmod(paths.data_dir.c_str(), 0700);
  // An older daemon of the right version: it answers searches in its own
  // order and never echoes a sort.
  tvltest::FakeDaemon fake(paths, [&](const std::string& req) {
    if (req.find("\"msg\":\"status\"") != std::string::npos)
      return tvltest::Reply::response(protocol::response::Status{"ready", 3, {}, 0, 1700000000, "index.bin", "2.4.3"});
    if (req.find("\"msg\":\"stop\"") != std::string::npos) {
      auto r = tvltest::Reply::response(protocol::response::Stop{true, 3});
      r.last = true;
      return r;
    }
    protocol::response::Query q;
    for (auto f : {"abc-two.txt", "abc-one.txt", "abc-three.txt"})
      q.entries.push_back(protocol::HitEntry{f, h_ + "/tree/docs/" + f, 1, 1700000000, false});
    q.total = 3;
    q.elapsed_ms = 0.5;
    return tvltest::Reply::response(q);
  });
  start_app();
  open_full_window_with_abc();
  size_t before = count("完整窗口结果:");
  click(60, 32 + 53 + 16);
  next_answer(before);
  ASSERT_TRUE(poll_until([&] { return logged("排序未生效:请求 Some(\"name\") 回显 \"\"(旧引擎?)"); }, 10s)) << log();
  ASSERT_TRUE(poll_until([&] { return status_line().find("引擎版本过旧,排序未生效") != std::string::npos; }, 10s)) << log();
  // The link's place, as the window drew it.
  std::smatch m;
  std::string line = status_line();
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(\[链接 x=(\d+)\.\.(\d+)\])"))) << line;
  int lx = (std::stoi(m[1]) + std::stoi(m[2])) / 2;
  click(lx, win_h_ - 14);
  EXPECT_TRUE(poll_until([&] { return logged("排序未生效:重启引擎(stop → start)"); }, 10s)) << log();
  EXPECT_TRUE(poll_until([&] { return logged("重启引擎:已停 daemon(最终 3 条)"); }, 10s)) << log();
  ASSERT_TRUE(poll_until([&] { return logged("重启引擎:新引擎就绪"); }, 20s)) << log();
  // The new engine applies the sort: the notice goes.
  EXPECT_TRUE(poll_until([&] {
    std::string s = status_line();
    return logged("回显 \"name\"") && s.find("引擎版本过旧") == std::string::npos;
  }, 20s)) << log();
}

// Selection, keys, the context menu, opening and the preview on the real
// window. TVL_RESULTS_SHOT_DIR keeps screenshots of the menu and preview.
TEST_F(ResultsE2E, RowsSelectCopyOpenPreviewAndShowTheirMenu) {
  if (!tvltest::have_tool("xclip")) GTEST_SKIP() << "xclip is not installed";
  make_tree();
  std::string opened = h_ + "/opened.txt";
  std::ofstream(h_ + "/stub/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
  fs::permissions(h_ + "/stub/xdg-open", fs::perms::owner_all);
  start_daemon();
  start_app();
  open_full_window_with_abc();
  ASSERT_TRUE(poll_until([&] { return status_line().find("41 项") != std::string::npos; }, 10s)) << status_line();
  const char* shots = std::getenv("TVL_RESULTS_SHOT_DIR");
  auto shot = [&](const std::string& name) {
    if (shots) x("import -window root " + std::string(shots) + "/" + name + ".png");
  };
  auto row_y = [](int i) { return 32 + 53 + 33 + 30 * i + 15; };
  auto clipboard = [&] { return x("timeout 5 xclip -o -selection clipboard"); };
  auto clip_lines = [&] {
    std::string c = clipboard();
    return c.empty() ? 0 : 1 + int(std::count(c.begin(), c.end(), '\n'));
  };
  // Click, Shift-click and Ctrl-click, read back through Ctrl+Shift+C. The
  // modifier is held a while, as a hand holds it: the window reads it in
  // the frame that sees the click.
  click(300, row_y(0));
  key("ctrl+shift+c");
  ASSERT_TRUE(poll_until([&] { return clip_lines() == 1; }, 10s)) << clipboard() << log();
  // The preview window takes the name of the item it shows as its title.
  std::string first_row = clipboard();
  while (!first_row.empty() && (first_row.back() == '\n' || first_row.back() == '\r')) first_row.pop_back();
  first_row = fs::path(first_row).filename().string();
  x("xdotool mousemove " + std::to_string(win_x_ + 300) + " " + std::to_string(win_y_ + row_y(2)) +
    " keydown shift sleep 0.5 click 1 sleep 0.5 keyup shift");
  key("ctrl+shift+c");
  ASSERT_TRUE(poll_until([&] { return clip_lines() == 3; }, 10s)) << clipboard();
  x("xdotool mousemove " + std::to_string(win_x_ + 300) + " " + std::to_string(win_y_ + row_y(1)) +
    " keydown ctrl sleep 0.5 click 1 sleep 0.5 keyup ctrl");
  key("ctrl+shift+c");
  ASSERT_TRUE(poll_until([&] { return clip_lines() == 2; }, 10s)) << clipboard();
  std::string two = clipboard();

  // A right click on a selected row: the menu for both; Escape closes it,
  // and so does a click outside.
  auto menu_up = [&] { return x("xwininfo -name menu").find("IsViewable") != std::string::npos; };
  int mx = win_x_ + 300, my = win_y_ + row_y(0);
  x("xdotool mousemove " + std::to_string(mx) + " " + std::to_string(my) + " click 3");
  ASSERT_TRUE(poll_until(menu_up, 10s)) << log();
  EXPECT_TRUE(poll_until([&] { return logged("右键菜单:选中 2 行"); }, 5s)) << log();
  shot("results-menu");
  key("Escape");
  ASSERT_TRUE(poll_until([&] { return !menu_up(); }, 10s));
  EXPECT_TRUE(poll_until([&] { return logged("右键菜单:取消(未选择)"); }, 5s)) << log();
  x("xdotool mousemove " + std::to_string(mx) + " " + std::to_string(my) + " click 3");
  ASSERT_TRUE(poll_until(menu_up, 10s));
  x("xdotool mousemove " + std::to_string(mx + 500) + " " + std::to_string(my + 300) + " click 1");
  ASSERT_TRUE(poll_until([&] { return !menu_up(); }, 10s));
  // Open, from the menu: the stand-in xdg-open gets both paths (one
  // program each, running side by side: their lines come in any order).
  auto sorted_lines = [](std::string t) {
    std::vector<std::string> out;
    std::stringstream ss(t);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  };
  x("xdotool mousemove " + std::to_string(mx) + " " + std::to_string(my) + " click 3");
  ASSERT_TRUE(poll_until(menu_up, 10s));
  x("xdotool mousemove " + std::to_string(mx + 40) + " " + std::to_string(my + 16) + " sleep 0.2 click 1");
  ASSERT_TRUE(poll_until([&] { return sorted_lines(read(opened)) == sorted_lines(two); }, 10s))
      << read(opened) << " vs " << two << log();
  EXPECT_TRUE(logged("右键菜单:执行 Open(2 项)")) << log();

  // Space previews the first of them; Space again closes the preview.
  click(300, row_y(0));
  key("space");
  ASSERT_TRUE(poll_until([&] { return logged("快速查看:打开"); }, 10s)) << log();
  auto preview_up = [&] { return x("xwininfo -name '" + first_row + "'").find("IsViewable") != std::string::npos; };
  ASSERT_TRUE(poll_until(preview_up, 10s)) << log();
  shot("results-preview");
  key("space");
  EXPECT_TRUE(poll_until([&] { return !preview_up(); }, 10s)) << log();
}

// The search field on the real window: the palette's text with the caret
// after it, the first key typed as the keyboard comes back from the table,
// and the gear's tooltip, gone once the settings window is up.
// TVL_RESULTS_SHOT_DIR keeps screenshots of the tooltip.
TEST_F(ResultsE2E, TheFieldKeepsWhatIsTypedAfterTheHandOverAndAfterTheTable) {
  make_tree();
  start_daemon();
  start_app();
  open_full_window_with_abc();
  auto counts = [&](const std::string& items) { return status_line().rfind("状态栏:" + items + " ", 0) == 0; };
  ASSERT_TRUE(poll_until([&] { return counts("41 项"); }, 10s)) << status_line();
  // After the handed-over text: "abc-0" finds abc-00 to abc-09.
  x("xdotool type --delay 30 -- -0");
  ASSERT_TRUE(poll_until([&] { return counts("10 项"); }, 10s)) << status_line();
  // Into the table and back with Escape: the first key goes to the field.
  key("Down");
  key("Escape");
  x("xdotool type --delay 30 1");
  ASSERT_TRUE(poll_until([&] { return counts("1 项"); }, 10s)) << status_line();
  // And back with Up on the first row.
  key("Down");
  key("Up");
  x("xdotool type --delay 30 x");
  ASSERT_TRUE(poll_until([&] { return counts("0 项"); }, 10s)) << status_line();

  const char* shots = std::getenv("TVL_RESULTS_SHOT_DIR");
  auto shot = [&](const std::string& name) {
    if (shots) x("import -window root " + std::string(shots) + "/" + name + ".png");
  };
  x("xdotool mousemove " + std::to_string(win_x_ + win_w_ - 34) + " " + std::to_string(win_y_ + 16));
  std::this_thread::sleep_for(300ms);  // only for the picture
  shot("results-gear-tooltip");
  click(win_w_ - 34, 16);
  ASSERT_TRUE(poll_until([&] { return logged("标题栏齿轮点击:请求打开设置窗口"); }, 10s)) << log();
  EXPECT_TRUE(poll_until([&] { return !x("xdotool search --onlyvisible --name '^设置$'").empty(); }, 10s)) << log();
  std::this_thread::sleep_for(300ms);  // only for the picture
  shot("results-settings-open");
}

// After "tovalo stop" the window says the engine is not running, a sorted
// search answered from the index file is not taken for an outdated engine,
// and the status bar's link starts the engine again.
TEST_F(ResultsE2E, AStoppedEngineIsShownAsSuchAndStartedFromTheStatusBar) {
  make_tree();
  start_daemon();
  start_app();
  open_full_window_with_abc();
  ASSERT_TRUE(poll_until([&] { return status_line().find("就绪") != std::string::npos; }, 10s)) << status_line();
  capture("HOME=" + h_ + " " TOVALO_BIN " stop");
  // Without a new search, the window follows the engine going away.
  EXPECT_TRUE(poll_until([&] { return status_line().find("就绪") == std::string::npos; }, 10s)) << status_line();
  size_t before = count("完整窗口结果:");
  click(60, 32 + 53 + 16);  // sorted by name
  next_answer(before);
  ASSERT_TRUE(poll_until([&] {
    std::string l = status_line();
    return l.find("离线索引") != std::string::npos && l.find("引擎未运行") != std::string::npos;
  }, 10s)) << status_line();
  // The rows are in relevance order under a sorted header: that is said.
  EXPECT_TRUE(poll_until([&] { return status_line().find("引擎未运行,排序未生效") != std::string::npos; }, 10s))
      << status_line();
  EXPECT_EQ(status_line().find("引擎版本过旧"), std::string::npos) << status_line();
  EXPECT_FALSE(logged("排序未生效:请求")) << log();
  std::smatch m;
  std::string line = status_line();
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(\[链接 x=(\d+)\.\.(\d+)\])"))) << line;
  if (const char* shots = std::getenv("TVL_RESULTS_SHOT_DIR"))
    x("import -window root " + std::string(shots) + "/results-engine-stopped.png");
  click((std::stoi(m[1]) + std::stoi(m[2])) / 2, win_h_ - 14);
  EXPECT_TRUE(poll_until([&] { return logged("引擎未运行:重启引擎(stop → start)"); }, 10s)) << log();
  ASSERT_TRUE(poll_until([&] { return logged("重启引擎:新引擎就绪"); }, 30s)) << log();
  // From the first frame that takes the outcome in, the bar says the engine
  // runs: the first line after the restarting one neither says it does not
  // nor offers to start it again.
  std::string after;
  ASSERT_TRUE(poll_until([&] {
    std::string l = log();
    for (size_t p = l.find("状态栏:", l.find("重启引擎:新引擎就绪")); p != std::string::npos; p = l.find("状态栏:", p + 1)) {
      std::string line = l.substr(p, l.find('\n', p) - p);
      if (line.find("重启中…") != std::string::npos) continue;
      after = line;
      return true;
    }
    return false;
  }, 20s)) << log();
  EXPECT_EQ(after.find("引擎未运行"), std::string::npos) << after;
  EXPECT_EQ(after.find("[链接"), std::string::npos) << after;
  EXPECT_EQ(after.find("离线索引"), std::string::npos) << after;
  // A running engine again (ready, or still catching up on a slow build):
  // neither the offline index nor the offer.
  EXPECT_TRUE(poll_until([&] {
    std::string l = status_line();
    return l.find("引擎未运行") == std::string::npos && l.find("离线索引") == std::string::npos &&
           l.find("[链接") == std::string::npos;
  }, 20s)) << status_line();
}

// A saved size far larger than any screen opens the window no larger than
// the work area. The preview opens centred on the window it was opened
// from, and, for a window at the screen's edge, kept on the screen.
TEST_F(ResultsE2E, AnOversizedSavedSizeFitsTheScreenAndThePreviewOpensCentredOnTheWindow) {
  make_tree();
  std::string dir = h_ + "/Library/Application Support/tovalo";
  fs::create_directories(dir);
  std::ofstream(dir + "/window-state.toml") << "width = 1e38\nheight = 99999999999\n";
  start_daemon();
  start_app();
  open_full_window_with_abc();
  EXPECT_GE(win_x_, 0);
  EXPECT_GE(win_y_, 0);
  EXPECT_LE(win_x_ + win_w_, 1440) << win_x_ << "+" << win_w_;
  EXPECT_LE(win_y_ + win_h_, 900) << win_y_ << "+" << win_h_;
  EXPECT_GE(win_w_, 720);

  struct Box {
    int x = -1, y = -1, w = -1, h = -1;
  };
  auto box_of = [&](const std::string& id) {
    std::string info = x("xwininfo -id " + id);
    std::smatch m;
    auto num = [&](const char* label) {
      return std::regex_search(info, m, std::regex(std::string(label) + R"(\s+(-?\d+))")) ? std::stoi(m[1]) : -1;
    };
    return Box{num("Absolute upper-left X:"), num("Absolute upper-left Y:"), num("Width:"), num("Height:")};
  };
  // The preview's window takes the name of the item it shows.
  auto preview_id = [&] {
    std::string id = x("xdotool search --onlyvisible --name '^abc-'");
    return id.substr(0, id.find('\n'));
  };
  auto preview_at = [&](int root_x, int root_y) {
    x("xdotool windowsize " + root_id_ + " 1000 600 windowmove " + root_id_ + " " + std::to_string(root_x) + " " +
      std::to_string(root_y));
    // Where the window manager lets it go: the expectations below follow
    // the window's own place.
    poll_until([&] {
      Box b = box_of(root_id_);
      return b.w == 1000 && b.h == 600 && b.x == root_x && b.y == root_y;
    }, 5s);
    EXPECT_TRUE(locate_root());
    EXPECT_EQ(win_w_, 1000);
    click(300, 32 + 53 + 33 + 15);
    key("space");
    Box p;
    EXPECT_TRUE(poll_until([&] {
      std::string id = preview_id();
      if (id.empty()) return false;
      p = box_of(id);
      return p.w > 0;
    }, 10s)) << log();
    return p;
  };
  auto close_preview = [&] {
    key("space");
    EXPECT_TRUE(poll_until([&] { return preview_id().empty(); }, 10s)) << log();
  };
  // In the middle of the screen: centred on the window.
  Box p = preview_at(200, 150);
  int cx = win_x_ + win_w_ / 2, cy = win_y_ + win_h_ / 2;
  EXPECT_NEAR(p.x + p.w / 2, cx, 2) << p.x << "," << p.y << " " << p.w << "x" << p.h << " over " << cx << "," << cy;
  EXPECT_NEAR(p.y + p.h / 2, cy, 2) << p.x << "," << p.y << " " << p.w << "x" << p.h << " over " << cx << "," << cy;
  if (const char* shots = std::getenv("TVL_RESULTS_SHOT_DIR"))
    x("import -window root " + std::string(shots) + "/results-preview-centred.png");
  close_preview();
  // The window at the bottom-right corner: the preview as near its centre
  // as the screen allows.
  p = preview_at(700, 450);
  cx = win_x_ + win_w_ / 2, cy = win_y_ + win_h_ / 2;
  EXPECT_EQ(p.x, std::clamp(cx - p.w / 2, 0, 1440 - p.w)) << p.x << "," << p.y << " over " << cx << "," << cy;
  EXPECT_EQ(p.y, std::clamp(cy - p.h / 2, 0, 900 - p.h)) << p.x << "," << p.y << " over " << cx << "," << cy;
  EXPECT_LE(p.x + p.w, 1440);
  EXPECT_LE(p.y + p.h, 900);
  close_preview();
}

// Saved sizes wider or taller than the screen, each read as its load
// bounds allow (3840×2160; the last of two widths counts), open the window
// no larger than the screen, at the saved height where that fits, and so
// it stays once its first answer is drawn.
TEST_F(ResultsE2E, SavedSizesLargerThanTheScreenOpenFittedToIt) {
  struct Case {
    const char* file;
    const char* loaded;
    int height;  // 0: as high as the screen allows
  } cases[] = {
      {"width = 1e38\nheight = 1e38\n", "完整窗口尺寸:3840×2160", 0},
      {"width = 800\nheight = 600\nwidth = 99999999999\n", "完整窗口尺寸:3840×600", 600},
  };
  make_tree();
  start_daemon();
  const std::string dir = h_ + "/Library/Application Support/tovalo";
  fs::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (app_ > 0) kill(app_, SIGTERM), wait_exit(app_, 10s), app_ = -1;
    fs::remove(h_ + "/app.log");
    std::ofstream(dir + "/window-state.toml") << c.file;
    start_app();
    EXPECT_TRUE(logged(c.loaded)) << log();
    open_full_window_with_abc();
    auto fitted = [&] {
      return locate_root() && win_x_ >= 0 && win_y_ >= 0 && win_x_ + win_w_ <= 1440 && win_y_ + win_h_ <= 900 &&
             win_w_ >= 720 && (c.height == 0 || win_h_ == c.height);
    };
    EXPECT_TRUE(fitted()) << win_x_ << "," << win_y_ << " " << win_w_ << "×" << win_h_ << " " << log();
    // The window manager has had the window for its first frames by now:
    // it has not taken it back to the saved size.
    ASSERT_TRUE(poll_until([&] { return count("状态栏:") > 0; }, 20s)) << log();
    EXPECT_TRUE(fitted()) << win_x_ << "," << win_y_ << " " << win_w_ << "×" << win_h_;
    if (const char* shots = std::getenv("TVL_RESULTS_SHOT_DIR"))
      x("import -window root " + std::string(shots) + "/results-saved-size-" + std::to_string(&c - cases) + ".png");
  }
}

// A wide desktop of two unequal monitors: a saved size far larger than any
// of them opens the window within the work area of the one under the
// pointer, and so it stays however it is zoomed, closed and opened again.
TEST_F(ResultsE2E, AnOversizedSavedSizeFitsTheSmallerOfTwoMonitorsItOpensOn) {
  start_desktop("3000x1100x24");
  const std::vector<tvltest::app::MonitorArea> monitors = {{0, 0, 1920, 1100}, {1920, 150, 1080, 800}};
  if (!tvltest::app::set_monitors(display_, monitors)) GTEST_SKIP() << "this X server cannot report two monitors";
  make_tree();
  std::string dir = h_ + "/Library/Application Support/tovalo";
  fs::create_directories(dir);
  std::ofstream(dir + "/window-state.toml") << "width = 1e38\nheight = 99999999999\n";
  start_daemon();
  start_app();
  // On the smaller monitor, right of the larger one.
  x("xdotool mousemove 2400 500");
  open_full_window_with_abc();
  const auto& m = monitors[1];
  EXPECT_TRUE(poll_until([&] { return locate_root() && win_w_ <= m.w && win_h_ <= m.h; }, 5s))
      << win_x_ << "," << win_y_ << " " << win_w_ << "×" << win_h_ << " " << log();
  EXPECT_GE(win_x_, m.x) << win_x_;
  EXPECT_GE(win_y_, m.y) << win_y_;
  EXPECT_LE(win_x_ + win_w_, m.x + m.w) << win_x_ << "+" << win_w_;
  EXPECT_LE(win_y_ + win_h_, m.y + m.h) << win_y_ << "+" << win_h_;
  EXPECT_GE(win_w_, 720);
  EXPECT_GE(win_h_, 480);
  if (const char* shots = std::getenv("TVL_RESULTS_SHOT_DIR"))
    x("import -window root " + std::string(shots) + "/results-two-monitors.png");

  // Zoomed, closed, opened again and brought back from the zoom: as large
  // as the monitor's work area at most, still.
  // The zoom button, the third at the left of the title bar.
  auto zoom_button = [&] {
    ASSERT_TRUE(locate_root());
    click(60, 16);
  };
  zoom_button();
  ASSERT_TRUE(poll_until([&] { return maximized(); }, 10s)) << log();
  key("ctrl+w");
  ASSERT_TRUE(poll_until([&] { return !locate_root(); }, 10s)) << log();
  key("alt+shift+f");
  ASSERT_TRUE(poll_until([&] { return locate_root(); }, 10s)) << log();
  ASSERT_TRUE(poll_until([&] { return maximized(); }, 10s)) << log();
  zoom_button();
  ASSERT_TRUE(poll_until([&] { return !maximized(); }, 10s)) << log();
  EXPECT_TRUE(poll_until([&] {
    return locate_root() && win_x_ >= m.x && win_y_ >= m.y && win_x_ + win_w_ <= m.x + m.w && win_y_ + win_h_ <= m.y + m.h;
  }, 5s)) << win_x_ << "," << win_y_ << " " << win_w_ << "×" << win_h_ << " " << log();
}

}  // namespace
