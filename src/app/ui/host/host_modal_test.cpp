// The modal popup and the context menu on it, on a real display (CI runs
// these under Xvfb): a thread plays the user with xdotool while the root
// frame waits in the popup.
#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/app/test_support.h"
#include "app/tray/tray_menu.h"
#include "app/ui/app.h"
#include "app/ui/host/host.h"
#include "app/ui/widgets/popup_menu.h"
#include "testing/process.h"

namespace tovalo_app::ui::host {
namespace {

using namespace std::chrono_literals;
namespace mac = platform::mac;

std::string capture(const std::string& cmd) { return tvltest::shell_output(cmd); }

bool have_tools() {
  return std::getenv("DISPLAY") && !capture("command -v xdotool").empty() && !capture("command -v xwininfo").empty();
}

std::string menu_info() { return capture("xwininfo -name menu"); }
bool menu_viewable() { return menu_info().find("IsViewable") != std::string::npos; }

TEST(PopupMenu, LayoutStacksRowsAndSeparatorsAndFitsTheWidestLabelWithItsKey) {
  std::vector<mac::MenuEntry> entries{{false, true, 1, "Open", {}},
                                      {true, true, 0, "", {}},
                                      {false, true, 3, "Copy Path", mac::KeyEquivalent{"c", true, true}}};
  auto width = [](const std::string& t) { return float(t.size() * 7); };
  auto l = mac::layout_menu(entries, width);
  ASSERT_EQ(l.rows.size(), 3u);
  EXPECT_EQ(l.rows[0].y, 5);
  EXPECT_EQ(l.rows[1].y, l.rows[0].y + l.rows[0].h);
  EXPECT_LT(l.rows[1].h, l.rows[0].h);  // a separator is thinner than an item
  EXPECT_EQ(l.h, l.rows[2].y + l.rows[2].h + 5);
  EXPECT_GE(l.w, 14 + 9 * 7 + 28 + 12 * 7 + 14);  // "Copy Path" then "Ctrl+Shift+C"
  EXPECT_GE(mac::layout_menu({}, width).w, 180);
}

TEST(PopupMenu, ACheckItemsTickHasAColumnOfItsOwnAndEveryLabelStartsAlike) {
  auto width = [](const std::string& t) { return float(t.size() * 7); };
  std::vector<mac::MenuEntry> plain{{false, true, 1, "Open", {}}, {false, true, 2, "Settings…", {}}};
  auto l = mac::layout_menu(plain, width);
  EXPECT_EQ(l.label_x, 14);
  std::vector<mac::MenuEntry> checks = plain;
  checks.insert(checks.begin() + 1, mac::MenuEntry{false, true, 3, "Launch at Login", {}, true, false});
  auto c = mac::layout_menu(checks, width);
  EXPECT_GT(c.label_x, l.label_x);
  EXPECT_GE(c.w, c.label_x + 15 * 7 + 14);
}

// The tray's check item ("Launch at Login") is labelled with its text alone,
// ticked or not, like every other entry; its tick goes to the check column,
// so its label is no more indented than the others'.
TEST(PopupMenu, TheTraysCheckItemIsLabelledLikeEveryOtherEntry) {
  for (bool ticked : {false, true}) {
    tray::Menu menu = tray::build_menu(ticked);
    std::vector<mac::MenuEntry> entries = tray_menu_entries(menu.items);
    ASSERT_EQ(entries.size(), menu.items.size());
    size_t checks = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].separator, menu.items[i].separator());
      EXPECT_EQ(entries[i].label, menu.items[i].text);
      EXPECT_EQ(entries[i].tag, int64_t(i));
      EXPECT_EQ(entries[i].check, menu.items[i].check);
      if (entries[i].check) {
        ++checks;
        EXPECT_EQ(menu.items[i].id, "autostart");
        EXPECT_EQ(entries[i].checked, ticked);
      }
    }
    EXPECT_EQ(checks, 1u);
  }
}

TEST(PopupMenu, KeyLabelsReadCommandAsCtrl) {
  EXPECT_EQ(mac::key_label({"c", true, true}), "Ctrl+Shift+C");
  EXPECT_EQ(mac::key_label({"c", true, false}), "Ctrl+C");
  EXPECT_EQ(mac::key_label({"a", false, false}), "A");
}

TEST(PopupMenu, ArrowKeysSkipSeparatorsAndDisabledEntriesAndWrap) {
  std::vector<mac::MenuEntry> e{{false, true, 1, "a", {}},
                                {true, true, 0, "", {}},
                                {false, false, 2, "off", {}},
                                {false, true, 3, "b", {}}};
  EXPECT_EQ(mac::step_highlight(e, std::nullopt, 1), 0u);
  EXPECT_EQ(mac::step_highlight(e, std::nullopt, -1), 3u);
  EXPECT_EQ(mac::step_highlight(e, 0, 1), 3u);
  EXPECT_EQ(mac::step_highlight(e, 3, 1), 0u);
  EXPECT_EQ(mac::step_highlight(e, 0, -1), 3u);
  std::vector<mac::MenuEntry> none{{true, true, 0, "", {}}, {false, false, 2, "off", {}}};
  EXPECT_EQ(mac::step_highlight(none, std::nullopt, 1), std::nullopt);
}

TEST(PopupMenu, WithoutAHostItShowsNothing) {
  Context ctx;
  std::vector<mac::MenuEntry> e{{false, true, 1, "a", {}}};
  EXPECT_EQ(mac::popup_menu_at(ctx, e, 10, 10), std::nullopt);
  EXPECT_EQ(mac::MENU_CHOICE.load(), -1);
  EXPECT_EQ(ctx.run_modal(ModalSpec{}, [](Frame&) { return true; }), ModalEnd::Unavailable);
}

// One root frame runs three menus in a row; the actor dismisses the first
// with Escape, the second with a click outside and picks an item in the
// third. Nothing else of the application runs meanwhile.
TEST(GlfwHost, ModalMenuHoldsTheFrameUntilEscapeAClickOutsideOrAChoice) {
  if (!have_tools()) GTEST_SKIP() << "no X display or xdotool";
  std::vector<mac::MenuEntry> entries{{false, true, 1, "Open", {}},
                                      {false, true, 2, "Show in file manager", {}},
                                      {true, true, 0, "", {}},
                                      {false, true, 5, "Copy File", mac::KeyEquivalent{"c", true, false}}};
  struct A : App {
    std::vector<mac::MenuEntry>* entries;
    std::vector<std::optional<int64_t>>* results;
    std::atomic<int>* main_tasks;
    std::atomic<int>* closed;
    int* tasks_during;
    bool* restored;
    bool done = false;
    void logic(Context&, Frame&) override {}
    void draw_root(Context& ctx, Frame&) override {
      if (done) return;
      done = true;
      ImGuiContext* mine = ImGui::GetCurrentContext();
      int tasks_before = main_tasks->load();
      for (int i = 0; i < 3; ++i) {
        results->push_back(mac::popup_menu_at(ctx, *entries, 100, 100));
        (*closed)++;
        *restored = *restored && ImGui::GetCurrentContext() == mine;
      }
      *tasks_during = main_tasks->load() - tasks_before;
      // After the tasks posted meanwhile, which run next.
      ctx.post_main([&ctx] { ctx.send_command(kRoot, Command::close()); });
    }
  };
  std::atomic<int> main_tasks{0}, closed{0};
  std::atomic<bool> actor_ok{true};
  std::string override_state;
  std::thread actor;
  HostOptions opts;
  opts.root = ViewportBuilder{.title = "tovalo", .width = 400, .height = 300, .visible = false};
  opts.system_fonts = false;
  std::string error;
  std::vector<std::optional<int64_t>> results;
  int tasks_during = -1;
  bool restored = true;
  int rc = run(
      opts,
      [&](ContextPtr ctx) {
        actor = std::thread([ctx, &main_tasks, &actor_ok, &override_state, &closed] {
          const char* steps[] = {"xdotool key Escape", "xdotool mousemove 700 500 click 1",
                                 "xdotool mousemove 140 140 sleep 0.1 click 1"};
          int n = 0;
          // On a failure the menus still up are sent away, so that the
          // test ends instead of hanging.
          auto give_up = [&] {
            actor_ok = false;
            tvltest::app::poll_until([&] {
              capture("xdotool key Escape");
              return closed == 3;
            }, 10s);
          };
          for (const char* step : steps) {
            // The next menu opens as soon as one closes: count them.
            if (!tvltest::app::poll_until([&] { return closed == n && menu_viewable(); }, 10s)) {
              give_up();
              return;
            }
            if (override_state.empty()) override_state = menu_info();
            // Work for the main queue and the root: neither may run while
            // the menu is up.
            ctx->post_main([&main_tasks] { main_tasks++; });
            ctx->request_repaint(kRoot);
            capture(step);
            if (!tvltest::app::poll_until([&] { return closed == n + 1; }, 10s)) {
              give_up();
              return;
            }
            n++;
          }
        });
        auto a = std::make_unique<A>();
        a->entries = &entries;
        a->main_tasks = &main_tasks;
        a->closed = &closed;
        a->results = &results;
        a->tasks_during = &tasks_during;
        a->restored = &restored;
        return a;
      },
      &error);
  actor.join();
  ASSERT_EQ(rc, 0) << error;
  EXPECT_TRUE(actor_ok);
  EXPECT_NE(override_state.find("Override Redirect State: yes"), std::string::npos) << override_state;
  EXPECT_EQ(results, (std::vector<std::optional<int64_t>>{std::nullopt, std::nullopt, 2}));
  EXPECT_EQ(tasks_during, 0);  // posted while the menus were up, run only after
  EXPECT_EQ(main_tasks.load(), 3);
  EXPECT_TRUE(restored);
  EXPECT_EQ(mac::MENU_CHOICE.load(), -1);
}

}  // namespace
}  // namespace tovalo_app::ui::host
