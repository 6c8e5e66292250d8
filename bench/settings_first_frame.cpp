// The settings window's first frame: from the gear's click (and from the
// window's open, as the application logs it) to the end of the first frame
// the window draws on screen, timed by the arrival of the application's own
// log lines (TVL_TRACE_GUI logs every frame with its duration) on a pipe.
// Each try closes the window with Ctrl+W and opens it again from the gear.
//
// Two daemons: the real one on a small tree, and one that takes every
// connection and never answers. A call to the daemon on the main thread
// while the window opens would show as the second being tens of seconds
// slower; the figures must agree.
//
//   settings_first_frame [tries]      default 15
//
// Starts its own private X server with openbox (no DISPLAY needed).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/app/test_display.h"
#include "client/paths.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The application's standard error, line by line, each with the moment it
// arrived.
class LogPipe {
 public:
  LogPipe() {
    if (::pipe(fds_) != 0) std::abort();
    // The read end stays ours; the write end goes to the child (by its
    // /dev/fd name) and is closed here once the child has it.
    ::fcntl(fds_[0], F_SETFD, FD_CLOEXEC);
    reader_ = std::thread([this] {
      std::string part;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fds_[0], buf, sizeof buf);
        if (n <= 0) break;
        auto now = Clock::now();
        part.append(buf, size_t(n));
        size_t nl;
        std::lock_guard lock(mu_);
        while ((nl = part.find('\n')) != std::string::npos) {
          lines_.push_back({now, part.substr(0, nl)});
          part.erase(0, nl + 1);
        }
      }
    });
  }
  ~LogPipe() {
    close_write();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  std::string writer() const { return "/dev/fd/" + std::to_string(fds_[1]); }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]), fds_[1] = -1;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  // The first line from index `from` on that holds `text`.
  std::optional<std::pair<size_t, Clock::time_point>> find(const std::string& text, size_t from) {
    std::lock_guard lock(mu_);
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].second.find(text) != std::string::npos) return std::pair{i, lines_[i].first};
    return std::nullopt;
  }
  std::string line(size_t i) {
    std::lock_guard lock(mu_);
    return i < lines_.size() ? lines_[i].second : "";
  }
  bool wait_for(const std::string& text, size_t from, std::chrono::milliseconds limit) {
    return tvltest::app::poll_until([&] { return find(text, from).has_value(); }, limit);
  }

 private:
  int fds_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  std::thread reader_;
};

struct Figures {
  std::vector<double> click_to_frame, open_to_frame, frame_ms;
};

void report(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("  %-44s no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("  %-44s median %7.2f ms  p90 %7.2f ms  max %7.2f ms  (%zu tries)\n", what, v[v.size() / 2],
              v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back(), v.size());
}

// One application on `home` with the given daemon already there: opens the
// full window, then `tries` times the settings window from its gear.
std::optional<Figures> run(const std::string& home, const tvltest::app::PrivateDesktop& desk, unsigned tries) {
  std::string data = home + "/Library/Application Support/tovalo";
  fs::create_directories(data);
  std::ofstream(data + "/settings.toml") << "palette_hotkey = \"super+alt+KeyP\"\ncheck_updates = false\n";
  LogPipe log;
  std::vector<std::string> env{"PATH=" + std::string(std::getenv("PATH")), "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/cfg",
                               "DISPLAY=" + desk.name(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                               "TVL_APPEARANCE=light", "TVL_TRACE_GUI=1", "TVL_VOLUMES_DIR=" + home + "/volumes"};
  pid_t app = tvltest::spawn(TOVALO_APP_BIN, {}, env, log.writer(), log.writer(), true);
  log.close_write();
  struct Stop {
    pid_t pid;
    ~Stop() { tvltest::app::stop_child(pid); }
  } stop{app};
  if (app <= 0 || !log.wait_for("悬浮条窗属性", 0, 30s)) {
    std::fprintf(stderr, "the application did not come up\n");
    return std::nullopt;
  }
  desk.key("alt+shift+f");
  std::optional<tvltest::app::WindowInfo> root;
  if (!tvltest::app::poll_until([&] { return (root = desk.window("^tovalo$", true)) && root->viewable; }, 20s)) {
    std::fprintf(stderr, "the full window did not show\n");
    return std::nullopt;
  }
  Figures f;
  for (unsigned i = 0; i < tries; ++i) {
    // The gear, until the window takes the click.
    size_t from = log.size();
    Clock::time_point clicked;
    bool opened = false;
    for (int attempt = 0; attempt < 8 && !opened; ++attempt) {
      clicked = Clock::now();
      // The pointer comes to rest on the gear first, as a hand's does.
      desk.run("xdotool mousemove " + std::to_string(root->x + root->w - 34) + " " + std::to_string(root->y + 16) + " sleep 0.3");
      clicked = Clock::now();
      desk.run("xdotool click 1");
      opened = log.wait_for("打开设置窗口(此前", from, 2s);
    }
    if (!opened || !log.wait_for("设置 绘制", from, 10s)) {
      std::fprintf(stderr, "try %u: the settings window did not open\n", i);
      return std::nullopt;
    }
    auto open = log.find("打开设置窗口(此前", from);
    auto frame = log.find("设置 绘制", open->first);
    if (!frame) frame = log.find("Settings 绘制", open->first);
    f.click_to_frame.push_back(ms(frame->second - clicked));
    f.open_to_frame.push_back(ms(frame->second - open->second));
    std::smatch m;
    std::string line = log.line(frame->first);
    if (std::regex_search(line, m, std::regex(R"(用时 ([0-9.]+)ms)"))) f.frame_ms.push_back(std::stod(m[1]));
    // Closed again with Ctrl+W in it.
    size_t before_close = log.size();
    auto settings = desk.window("^设置$", true);
    if (settings) desk.click_in(*settings, settings->w / 2, 20);
    desk.key("ctrl+w");
    if (!log.wait_for("设置窗口隐藏", before_close, 10s)) {
      std::fprintf(stderr, "try %u: Ctrl+W did not close the window\n", i);
      return std::nullopt;
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned tries = argc > 1 ? unsigned(std::atoi(argv[1])) : 15;
  tvltest::TempDir scratch("bench-desktop");
  tvltest::app::PrivateDesktop desk(scratch.path(), {"PATH=" + std::string(std::getenv("PATH"))});
  if (!desk.up()) {
    std::fprintf(stderr, "%s\n", desk.error().c_str());
    return 1;
  }
  std::printf("settings window, first frame after open (%u tries each)\n", tries);
  bool ok = true;
  {
    tvltest::TempDir home("bench-settings");
    fs::create_directories(home.path() + "/tree/docs");
    std::ofstream(home.path() + "/tree/docs/plan.txt") << "x";
    std::vector<std::string> denv{"PATH=" + std::string(std::getenv("PATH")), "HOME=" + home.path(),
                                  "TVL_ROOTS=" + home.path() + "/tree"};
    tvltest::app::wait_child(tvltest::spawn(TOVALO_BIN, {"start"}, denv), 10s);
    tvltest::app::poll_until([&] {
      return tvltest::shell_output("HOME=" + home.path() + " " TOVALO_BIN " status").find("就绪") != std::string::npos;
    }, 30s);
    auto f = run(home.path(), desk, tries);
    tvltest::shell_output("HOME=" + home.path() + " " TOVALO_BIN " stop");
    std::printf("real daemon:\n");
    if (f) {
      report("gear click to first drawn frame", f->click_to_frame);
      report("open to first drawn frame", f->open_to_frame);
      report("first frame's own duration", f->frame_ms);
    }
    ok &= f.has_value();
  }
  {
    tvltest::TempDir home("bench-settings");
    auto paths = client::DaemonPaths::from_home(home.path());
    fs::create_directories(paths.data_dir);
    ::chmod(paths.data_dir.c_str(), 0700);
    tvltest::FakeDaemon silent(paths, [](const std::string&) { return tvltest::Reply::silent(); });
    auto f = run(home.path(), desk, tries);
    std::printf("a daemon that never answers:\n");
    if (f) {
      report("gear click to first drawn frame", f->click_to_frame);
      report("open to first drawn frame", f->open_to_frame);
      report("first frame's own duration", f->frame_ms);
    }
    ok &= f.has_value();
  }
  return ok ? 0 : 1;
}
