// A private desktop for the application's end-to-end tests: a private X
// server with the openbox window manager on it (the window hints, focus and
// move tests need one), and the X tools run against that display only, so a
// developer's own desktop is never touched.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/app/test_support.h"
#include "testing/files.h"
#include "testing/process.h"

namespace tvltest::app {

// Ends a child of ours: SIGTERM, then SIGKILL when it is still there after
// `grace`; reaped either way. Returns its exit code (128 + signal), or -1.
inline int stop_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  int code = -1;
  auto reaped = [&] {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return false;
    code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  };
  if (!poll_until(reaped, grace)) {
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    code = 128 + SIGKILL;
  }
  return code;
}

// Waits for a child of ours to exit by itself; its exit code (128 + signal),
// or -1 when it still runs after `limit`.
inline int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  int code = -1;
  poll_until([&] {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return false;
    code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }, limit);
  return code;
}

// Runs `fn` while the child `pid` is stopped (SIGSTOP, then SIGCONT):
// whatever `fn` sends it, it reads in one wake once it runs again, as a
// loaded machine reads a quick gesture. False when it never stopped.
inline bool while_stopped(pid_t pid, const std::function<void()>& fn) {
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
  bool stopped = poll_until([&] {
    std::string stat = util::fs::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
  }, std::chrono::seconds(10));
  if (stopped) fn();
  ::kill(pid, SIGCONT);
  return stopped;
}

// A window's place and size as a drag changes them: x, y, width, height.
using Geometry = std::array<int, 4>;

// A drag as a hand makes it, which the window manager carries: the button
// goes down at (x, y) of the screen and the pointer creeps towards
// (x + dx, y + dy) two points at a time until the window's `geometry`
// changes (the window manager has taken the press over; the way the
// pointer went before that is not the window's), then goes the rest of the
// way, and the button comes up once the window has stayed as it is for two
// looks in a row. `xdotool` runs one xdotool command line. False when the
// window never followed within `limit`; the button is let go either way.
inline bool drag_by_hand(const std::function<void(const std::string&)>& xdotool, int x, int y, int dx, int dy,
                         const std::function<std::optional<Geometry>()>& geometry,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto move_to = [&](double along, double wobble = 0) {
    const double length = std::max(1.0, std::hypot(double(dx), double(dy)));
    xdotool("mousemove " + std::to_string(int(std::lround(x + dx * along / length + wobble))) + " " +
            std::to_string(int(std::lround(y + dy * along / length))));
  };
  const double length = std::max(1.0, std::hypot(double(dx), double(dy)));
  const std::optional<Geometry> before = geometry();
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
  double went = 0;
  int nudges = 0;
  bool followed = before && poll_until([&] {
    if (geometry() != before) return true;
    if (went < length / 2) {
      went = std::min(length / 2, went + 2);
      move_to(went);
    } else {
      // Half-way with nothing taken over yet: a point to and fro there.
      move_to(went, ++nudges % 2);
    }
    return false;
  }, limit);
  if (followed) {
    for (int i = 1; i <= 3; ++i) move_to(went + (length - went) * i / 3);
    std::optional<Geometry> last;
    poll_until([&] {
      auto now = geometry();
      bool same = now && now == last;
      last = now;
      return same;
    }, std::chrono::seconds(5));
  }
  xdotool("mouseup 1");
  return followed;
}

// A top-level window as xwininfo reports it.
struct WindowInfo {
  std::string id;  // "0x..." as xdotool prints it
  int x = 0, y = 0, w = 0, h = 0;
  bool viewable = false;
};

class PrivateDesktop {
 public:
  // `env` is what openbox runs with (PATH, HOME); `scratch` an existing
  // folder for its files. up() says whether the server and the window
  // manager both came up.
  PrivateDesktop(const std::string& scratch, const std::vector<std::string>& env) {
    using namespace std::chrono_literals;
    if (!x_.start("1440x900x24")) {
      error_ = "Xvfb did not report a display";
      return;
    }
    name_ = x_.name;
    std::string openbox = shell_output("command -v openbox");
    openbox = openbox.substr(0, openbox.find('\n'));
    auto wm_env = env;
    wm_env.push_back("DISPLAY=" + name_);
    // A configuration with nothing in it: no key bindings of its own, and
    // no syntax-error dialog over the windows under test.
    std::string rc = scratch + "/openbox-rc.xml";
    if (FILE* f = std::fopen(rc.c_str(), "w")) {
      std::fputs("<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\"></openbox_config>\n", f);
      std::fclose(f);
    }
    wm_ = tvltest::spawn(openbox, {"--config-file", rc}, wm_env, scratch + "/openbox.log", scratch + "/openbox.log");
    if (!poll_until([&] { return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }, 60s))
      error_ = "openbox did not take the screen: " + slurp(scratch + "/openbox.log") + "; Xvfb " +
               (x_.xvfb->wait(std::chrono::milliseconds(0)) ? "had exited" : "still ran") + " on " + name_ + ": " +
               x_.xvfb->err();
  }
  ~PrivateDesktop() { stop_child(wm_); }
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  bool up() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }

  // Standard output of a shell command line run on this display.
  std::string run(const std::string& cmd) const { return shell_output("DISPLAY=" + name_ + " " + cmd); }

  // Keys as xdotool names them ("ctrl+shift+k"), the modifiers held by
  // hand cleared first.
  void key(const std::string& keys) const { run("xdotool key --clearmodifiers " + keys); }
  // A click of `button` at a point of the screen.
  void click(int x, int y, int button = 1) const {
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " + std::to_string(button));
  }
  void click_in(const WindowInfo& w, int wx, int wy, int button = 1) const { click(w.x + wx, w.y + wy, button); }

  // The first window whose title matches `title` (a regular expression as
  // xdotool takes it), with its place and size; nothing when there is none.
  std::optional<WindowInfo> window(const std::string& title, bool only_visible = false) const {
    std::string ids = run("xdotool search " + std::string(only_visible ? "--onlyvisible " : "") + "--name '" + title + "'");
    std::string id = ids.substr(0, ids.find('\n'));
    if (id.empty()) return std::nullopt;
    return info(id);
  }
  std::optional<WindowInfo> info(const std::string& id) const {
    std::string text = run("xwininfo -id " + id);
    auto num = [&](const char* label) {
      std::smatch m;
      return std::regex_search(text, m, std::regex(std::string(label) + R"(\s+(-?\d+))")) ? std::stoi(m[1]) : -1;
    };
    WindowInfo w;
    w.id = id;
    w.x = num("Absolute upper-left X:");
    w.y = num("Absolute upper-left Y:");
    w.w = num("Width:");
    w.h = num("Height:");
    if (w.w < 0) return std::nullopt;
    w.viewable = text.find("IsViewable") != std::string::npos;
    return w;
  }
  // Whether the window manager has given `id` the keyboard focus.
  bool active(const std::string& id) const {
    std::string a = run("xdotool getactivewindow");
    return !a.empty() && !id.empty() && std::stoul(a, nullptr, 0) == std::stoul(id, nullptr, 0);
  }
  bool viewable(const std::string& title) const {
    auto w = window(title);
    return w && w->viewable;
  }

 private:
  PrivateDisplay x_;  // outlives the window manager, which the destructor stops first
  pid_t wm_ = -1;
  std::string name_, error_;
};

}  // namespace tvltest::app
