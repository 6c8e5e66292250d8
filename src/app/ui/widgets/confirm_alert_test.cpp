// The confirmation alert: its line breaking and layout as pure functions,
// and the alert itself on a real display (CI runs these under Xvfb): a
// thread plays the user with xdotool while the root frame waits in it.
#include "app/ui/widgets/confirm_alert.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/app/test_support.h"
#include "testing/process.h"
#include "util/log.h"

namespace tovalo_app::platform::mac {
namespace {

using namespace std::chrono_literals;
namespace host = ui::host;

// Ten pixels a character, whatever its bytes.
float ten_each(std::string_view s) {
  float n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 10 : 0;
  return n;
}

TEST(WrapText, BreaksAtSpacesBetweenWideCharactersAndInsideOverlongWords) {
  using L = std::vector<std::string>;
  struct Case {
    std::string text;
    float width;
    L lines;
  };
  const Case cases[] = {
      {"short", 100, {"short"}},
      {"", 100, {""}},
      {"one two three", 70, {"one two", "three"}},
      {"one  two", 80, {"one  two"}},
      {"one   two", 40, {"one", "two"}},  // the spaces at the break go
      {"abcdefghijkl", 50, {"abcde", "fghij", "kl"}},
      {"恢复默认的排除文件夹", 40, {"恢复默认", "的排除文", "件夹"}},
      {"将恢复 Default 列表", 60, {"将恢复", "Defaul", "t 列表"}},
      {"first\nsecond line", 60, {"first", "second", "line"}},
      {"a\n\nb", 60, {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.width, ten_each), c.lines) << c.text;
}

TEST(AlertLayout, CancelIsRightmostAndTheAlertGrowsWithItsText) {
  auto measure = [](float size, std::string_view t) { return std::pair{ten_each(t) * size / 10, size * 1.2f}; };
  AlertLayout a = layout_alert("Restore defaults?", "", "Restore", "Cancel", measure);
  EXPECT_GT(a.cancel.x, a.confirm.x + a.confirm.w);
  EXPECT_EQ(a.cancel.y, a.confirm.y);
  EXPECT_LE(a.cancel.x + a.cancel.w, a.w);
  EXPECT_LE(a.cancel.y + a.cancel.h, a.h);
  std::string longer(400, 'x');
  for (size_t i = 7; i < longer.size(); i += 8) longer[i] = ' ';
  AlertLayout b = layout_alert("Restore defaults?", longer, "Restore", "Cancel", measure);
  EXPECT_GT(b.informative_lines.size(), 3u);
  EXPECT_GT(b.h, a.h);
  EXPECT_GT(b.cancel.y, a.cancel.y);
  // Labels too long for one row stack, each the full width.
  AlertLayout c = layout_alert("m", "", std::string(60, 'w'), "Cancel", measure);
  EXPECT_LT(c.confirm.y, c.cancel.y);
  EXPECT_GE(c.confirm.x, 0);
}

TEST(ConfirmAction, OffTheFrameThreadItCancels) {
  util::log::Capture logs;
  host::Context ctx;  // no host: no thread is the frame loop's
  EXPECT_FALSE(confirm_action(ctx, 0, "m", "i", "OK"));
  EXPECT_EQ(logs.count_containing("确认弹窗:非主线程调用,按取消处理"), 1u);
}

std::string capture(const std::string& cmd) { return tvltest::shell_output(cmd); }

bool have_tools() {
  return std::getenv("DISPLAY") && !capture("command -v xdotool").empty() && !capture("command -v xwininfo").empty();
}

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
  bool viewable = false;
};

Geometry window_geometry(const std::string& info) {
  Geometry g;
  auto field = [&](const std::string& name) {
    size_t at = info.find(name);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
  };
  g.x = field("Absolute upper-left X:");
  g.y = field("Absolute upper-left Y:");
  g.w = field("Width:");
  g.h = field("Height:");
  g.viewable = info.find("IsViewable") != std::string::npos;
  return g;
}

// One root frame asks three times; the actor answers with Return, a click
// on the confirm button and Escape. On an X server of its own: the alert
// holds the pointer and the keyboard, which another test's popup on a
// shared display could hold at the same moment.
TEST(GlfwHost, ConfirmAlertReturnCancelsOnlyTheConfirmButtonConfirms) {
  if (!have_tools() || capture("command -v Xvfb").empty()) GTEST_SKIP() << "no X display, Xvfb or xdotool";
  tvltest::app::PrivateDisplay display;
  ASSERT_TRUE(display.start("1024x768x24"));
  const std::string shared_display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", display.name.c_str(), 1);
  struct Restore {
    std::string d;
    ~Restore() { ::setenv("DISPLAY", d.c_str(), 1); }
  } restore{shared_display};
  struct Shared {
    std::mutex mu;
    host::Rect confirm;
    std::vector<bool> results;
    std::atomic<int> closed{0};
    unsigned long root = 0;
  } shared;
  struct A : host::App {
    Shared* s;
    bool done = false;
    void logic(host::Context&, host::Frame&) override {}
    void draw_root(host::Context& ctx, host::Frame&) override {
      if (done) return;
      done = true;
      AlertLayout l = layout_alert("清除全部?", "此操作无法撤销。", "清除", "取消",
                                   [](float size, std::string_view t) { return host::measure_text(size, t); });
      {
        std::lock_guard lock(s->mu);
        s->confirm = l.confirm;
        s->root = ctx.native_window(host::kRoot);
      }
      for (int i = 0; i < 3; ++i) {
        bool r = confirm_action(ctx, ctx.native_window(host::kRoot), "清除全部?", "此操作无法撤销。", "清除");
        {
          std::lock_guard lock(s->mu);
          s->results.push_back(r);
        }
        s->closed++;
      }
      ctx.post_main([&ctx] { ctx.send_command(host::kRoot, host::Command::close()); });
    }
  };
  std::atomic<bool> actor_ok{true};
  std::string transient, alert_info, root_info;
  std::thread actor;
  host::HostOptions opts;
  opts.root = host::ViewportBuilder{.title = "tovalo", .width = 640, .height = 480, .visible = true};
  opts.system_fonts = false;
  std::string error;
  util::log::Capture logs;
  int rc = host::run(
      opts,
      [&](host::ContextPtr) {
        actor = std::thread([&] {
          auto alert_up = [] { return window_geometry(capture("xwininfo -name alert")).viewable; };
          auto give_up = [&] {
            actor_ok = false;
            tvltest::app::poll_until([&] {
              capture("xdotool key Escape");
              return shared.closed == 3;
            }, 10s);
          };
          for (int n = 0; n < 3; ++n) {
            if (!tvltest::app::poll_until([&] { return shared.closed == n && alert_up(); }, 10s)) return give_up();
            if (n == 0) {
              alert_info = capture("xwininfo -name alert");
              root_info = capture("xwininfo -name tovalo");
              transient = capture("xprop -name alert WM_TRANSIENT_FOR");
              capture("xdotool key Return");
            } else if (n == 1) {
              Geometry g = window_geometry(capture("xwininfo -name alert"));
              host::Rect r;
              {
                std::lock_guard lock(shared.mu);
                r = shared.confirm;
              }
              capture("xdotool mousemove " + std::to_string(g.x + int(r.x + r.w / 2)) + " " +
                      std::to_string(g.y + int(r.y + r.h / 2)) + " sleep 0.1 click 1");
            } else {
              capture("xdotool key Escape");
            }
            if (!tvltest::app::poll_until([&] { return shared.closed == n + 1; }, 10s)) return give_up();
          }
        });
        auto a = std::make_unique<A>();
        a->s = &shared;
        return a;
      },
      &error);
  actor.join();
  ASSERT_EQ(rc, 0) << error;
  EXPECT_TRUE(actor_ok);
  EXPECT_EQ(shared.results, (std::vector<bool>{false, true, false}));
  // Transient for the asking window and centred on it.
  std::ostringstream root_hex;
  root_hex << "0x" << std::hex << shared.root;
  EXPECT_NE(transient.find(root_hex.str()), std::string::npos) << transient << " " << root_hex.str();
  Geometry a = window_geometry(alert_info), r = window_geometry(root_info);
  EXPECT_NEAR(a.x + a.w / 2.0, r.x + r.w / 2.0, 2) << alert_info << root_info;
  EXPECT_NEAR(a.y + a.h / 2.0, r.y + r.h / 2.0, 2) << alert_info << root_info;
  EXPECT_EQ(logs.count_containing("确认弹窗:\"清除全部?\"(\"此操作无法撤销。\") action=\"清除\" response=1000 confirmed=false"), 2u);
  EXPECT_EQ(logs.count_containing("确认弹窗:\"清除全部?\"(\"此操作无法撤销。\") action=\"清除\" response=1001 confirmed=true"), 1u);
}

}  // namespace
}  // namespace tovalo_app::platform::mac
