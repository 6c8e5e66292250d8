#include "app/tray/tray.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "app/i18n/i18n.h"
#include "app/tray/tray_backend.h"
#include "app/tray/tray_icon.h"
#include "app/tray/tray_menu.h"
#include "testing/app/test_support.h"
#include "testing/temp_dir.h"
#include "util/fs.h"
#include "util/log.h"

namespace tovalo_app::tray {
namespace {

using i18n::Text;
using i18n::Lang;
using K = update::UpdatePhase::Kind;

class LangGuard {
 public:
  explicit LangGuard(Lang lang) : saved_(i18n::LANG_BITS.load()) { i18n::set_current(lang); }
  ~LangGuard() { i18n::LANG_BITS.store(saved_); }

 private:
  uint8_t saved_;
};

// A runtime with its menu and status but no icon, threads or bus.
TrayRuntime bare(bool ticked = false) {
  TrayRuntime rt;
  rt.menu = std::make_unique<Menu>(build_menu(ticked));
  rt.status = std::make_shared<StatusCell>();
  return rt;
}

std::vector<std::string> ids(const Menu& m) {
  std::vector<std::string> out;
  for (const auto& it : m.items) out.push_back(it.id.empty() ? "-" : it.id);
  return out;
}

TEST(Tray, DispatchMapsEveryIdentifier) {
  const std::pair<std::string_view, uint8_t> cases[] = {
      {"open-search", 0}, {"open-window", 1}, {"gaps", 2}, {"autostart", 3}, {"settings", 4},
      {"check-update", 5}, {"quit", 6}, {"engine-state", 7}, {"", 255}, {"Quit", 255}, {"quit ", 255},
  };
  for (auto [id, msg] : cases) EXPECT_EQ(dispatch(id), msg) << id;
}

TEST(Tray, StateLabelsInBothLanguages) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"building", "Engine: Building", "引擎:构建中"},
      {"ready", "Engine: Ready", "引擎:就绪"},
      {"reconciling", "Engine: Reconciling", "引擎:补齐中"},
      {"degraded", "Engine: Rescanning", "引擎:重扫中"},
      {"offline", "Engine: Not Running (Offline Index)", "引擎:未运行(离线索引)"},
      {"no-engine", "Engine: Not Running", "引擎:未运行"},
      {"", "Engine: Not Running", "引擎:未运行"},
      {"sleeping", "Engine: Not Running", "引擎:未运行"},
  };
  for (auto [state, en, zh] : cases) {
    {
      LangGuard g(Lang::En);
      EXPECT_EQ(state_label(state), en) << state;
    }
    LangGuard g(Lang::ZhHans);
    EXPECT_EQ(state_label(state), zh) << state;
  }
}

TEST(Tray, TheEngineItemSaysAStartFailed) {
  const std::tuple<std::string_view, bool, std::string_view, std::string_view> cases[] = {
      {"no-engine", true, "Engine: Not Running · Failed to start the engine", "引擎:未运行 · 启动引擎失败"},
      {"", true, "Engine: Not Running · Failed to start the engine", "引擎:未运行 · 启动引擎失败"},
      {"offline", true, "Engine: Not Running (Offline Index) · Failed to start the engine",
       "引擎:未运行(离线索引) · 启动引擎失败"},
      {"no-engine", false, "Engine: Not Running", "引擎:未运行"},
      // A running engine offers no start: an old failure is not its news.
      {"ready", true, "Engine: Ready", "引擎:就绪"},
  };
  for (auto [state, failed, en, zh] : cases) {
    {
      LangGuard g(Lang::En);
      EXPECT_EQ(engine_item_text(state, failed), en) << state;
    }
    LangGuard g(Lang::ZhHans);
    EXPECT_EQ(engine_item_text(state, failed), zh) << state;
  }
}

TEST(Tray, TheMenuInItsOrder) {
  LangGuard g(Lang::En);
  Menu m = build_menu(true);
  EXPECT_EQ(ids(m), (std::vector<std::string>{"engine-state", "-", "open-search", "open-window", "-", "autostart",
                                               "settings", "check-update", "-", "quit"}));
  EXPECT_EQ(m.find("engine-state")->text, "Engine: Not Running");
  EXPECT_TRUE(m.find("engine-state")->enabled);
  EXPECT_EQ(m.find("check-update")->text, "Check for Updates…");
  EXPECT_TRUE(m.find("autostart")->check);
  EXPECT_TRUE(m.find("autostart")->ticked);
  EXPECT_FALSE(build_menu(false).find("autostart")->ticked);
  EXPECT_FALSE(m.insert(11, {"x", "x"}));
  EXPECT_FALSE(m.insert(0, {"quit", "again"}));
  EXPECT_FALSE(m.remove("nothing"));
}

TEST(Tray, SyncFollowsStateAndGaps) {
  LangGuard g(Lang::En);
  TrayRuntime rt = bare();
  auto engine = [&] { return *rt.menu->find("engine-state"); };

  // No daemon and no index: not running, and clicking it starts one.
  rt.status->store({"no-engine", 0});
  rt.sync();
  EXPECT_EQ(engine().text, "Engine: Not Running");
  EXPECT_TRUE(engine().enabled);

  rt.status->store({"ready", 3});
  rt.sync();
  EXPECT_EQ(engine().text, "Engine: Ready");
  EXPECT_FALSE(engine().enabled);
  ASSERT_EQ(rt.menu->items[1].id, "gaps");
  EXPECT_EQ(rt.menu->items[1].text, "⚠ 3 folders not indexed");

  rt.status->store({"ready", 1});
  rt.sync();
  EXPECT_EQ(rt.menu->items[1].text, "⚠ 1 folder not indexed");

  rt.status->store({"ready", 0});
  rt.sync();
  EXPECT_EQ(rt.menu->find("gaps"), nullptr);
  EXPECT_EQ(rt.menu->items.size(), 10u);

  rt.status->store({"ready", 2});
  rt.sync();
  ASSERT_EQ(rt.menu->items[1].id, "gaps");

  // Folders indexed whose changes go unseen read as such, apart from those
  // not indexed, and alone too.
  rt.status->store({"ready", {2, 31}});
  rt.sync();
  EXPECT_EQ(rt.menu->items[1].text, "⚠ 2 folders not indexed · 31 folders' changes not tracked");
  rt.status->store({"ready", {0, 31}});
  rt.sync();
  ASSERT_EQ(rt.menu->items[1].id, "gaps");
  EXPECT_EQ(rt.menu->items[1].text, "⚠ 31 folders' changes not tracked");
  i18n::set_current(Lang::ZhHans);
  rt.relabel();
  EXPECT_EQ(rt.menu->items[1].text, "⚠ 31 个目录变化未跟踪");
  i18n::set_current(Lang::En);

  // A word the labels do not know: not running, and not a start button.
  rt.status->store({"sleeping", 2});
  rt.sync();
  EXPECT_EQ(engine().text, "Engine: Not Running");
  EXPECT_FALSE(engine().enabled);
  for (std::string_view s : {"offline", ""}) {
    rt.status->store({std::string(s), 2});
    rt.sync();
    EXPECT_TRUE(engine().enabled) << s;
  }
}

TEST(Tray, UpdatePhaseAndRelabel) {
  LangGuard g(Lang::En);
  TrayRuntime rt = bare();
  rt.status->store({"ready", 4});
  rt.sync();
  rt.sync_update({K::Checking, ""});
  EXPECT_FALSE(rt.menu->find("check-update")->enabled);
  EXPECT_EQ(rt.menu->find("check-update")->text, std::string(i18n::tr(Lang::En, Text::CheckingMenuItem)));
  rt.sync_update({K::Available, "2.4.4"});
  EXPECT_TRUE(rt.menu->find("check-update")->enabled);
  EXPECT_EQ(rt.menu->find("check-update")->text, "Version 2.4.4 Available — Download");

  i18n::set_current(Lang::ZhHans);
  rt.relabel();
  EXPECT_EQ(rt.menu->find("engine-state")->text, "引擎:就绪");
  EXPECT_EQ(rt.menu->find("gaps")->text, "⚠ 4 个目录未收录");
  EXPECT_EQ(rt.menu->find("check-update")->text, "有新版本 v2.4.4 — 前往下载");
  EXPECT_EQ(rt.menu->find("quit")->text, "退出");
  EXPECT_EQ(rt.menu->find("open-search")->text, "打开搜索");
}

TEST(Tray, StatusCellWaitsForANewerRefresh) {
  StatusCell cell;
  uint64_t seen = cell.current_generation();
  EXPECT_FALSE(cell.wait_newer(seen, std::chrono::milliseconds(1)));
  std::thread t([&] { cell.store({"ready", 0}); });
  EXPECT_TRUE(cell.wait_newer(seen, std::chrono::seconds(30)));
  t.join();
  EXPECT_EQ(cell.copy().state, "ready");
}

TEST(Tray, NoDaemonAndNoIndexIsNoEngine) {
  char tmpl[] = "/tmp/tvl-tray-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  auto s = read_status(std::string(tmpl) + "/data");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "no-engine");
  EXPECT_EQ(s->gaps, client::GapCounts{});
  ::rmdir(tmpl);
}

TEST(TrayIcon, PlaceholderPixels) {
  IconImage img = placeholder_icon();
  ASSERT_EQ(img.width, 64);
  ASSERT_EQ(img.height, 64);
  ASSERT_EQ(img.rgba.size(), 64u * 64 * 4);
  auto px = [&](int x, int y) {
    const uint8_t* p = &img.rgba[(size_t(y) * 64 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 0), (std::array<int, 4>{0, 0, 0, 0}));     // outside the rounded square
  EXPECT_EQ(px(32, 10), (std::array<int, 4>{0x3A, 0x7C, 0xBC, 255}));  // the square's fill
  EXPECT_EQ(px(25, 13), (std::array<int, 4>{255, 255, 255, 255}));     // on the ring
  EXPECT_EQ(px(44, 44), (std::array<int, 4>{255, 255, 255, 255}));     // on the handle
  EXPECT_EQ(px(25, 25), (std::array<int, 4>{0x3A, 0x7C, 0xBC, 255}));  // inside the lens
}

TEST(TrayIcon, ShippedIconDecodesTo64AndGoesOutAsArgbBigEndian) {
  auto img = decode_icon(shipped_icon_png());
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 64);
  EXPECT_EQ(img->height, 64);
  EXPECT_FALSE(decode_icon(std::span<const uint8_t>()).has_value());
  IconImage one{1, 1, {0x11, 0x22, 0x33, 0x44}};
  EXPECT_EQ(to_argb32_be(one), (std::vector<uint8_t>{0x44, 0x11, 0x22, 0x33}));
  IconImage half = scaled(*img, 32);
  EXPECT_EQ(half.rgba.size(), 32u * 32 * 4);
  EXPECT_EQ(half.rgba[3], 0);  // the corner stays clear
}

// The pop-up's side of the menu, with a presenter that picks.
TEST(TrayMenuPopup, ChoiceFlipsACheckItemAndIsSentOnce) {
  Menu menu = build_menu(false);
  auto [tx, rx] = util::channel<std::string>();
  int before = 0;
  platform::mac::register_tray_menu({&menu, [&] { ++before; }, tx});
  util::log::Capture cap;
  platform::mac::register_tray_menu({&menu, nullptr, tx});
  EXPECT_EQ(cap.count_containing("托盘菜单重复注册:保留首个,忽略本次"), 1u);

  std::vector<std::optional<std::string>> picks = {"autostart", std::nullopt, "engine-state", "gone", "quit"};
  size_t i = 0;
  platform::mac::set_menu_presenter([&](const std::vector<MenuItem>&) { return picks[i++]; });
  platform::mac::popup_tray_menu();
  EXPECT_TRUE(menu.find("autostart")->ticked);
  EXPECT_EQ(rx.try_recv().value_or(""), "autostart");
  platform::mac::popup_tray_menu();  // dismissed
  EXPECT_FALSE(rx.try_recv().has_value());
  menu.find("engine-state")->enabled = false;
  platform::mac::popup_tray_menu();  // a disabled item chooses nothing
  platform::mac::popup_tray_menu();  // nor does an identifier no item has
  EXPECT_FALSE(rx.try_recv().has_value());
  platform::mac::popup_tray_menu();
  EXPECT_EQ(rx.try_recv().value_or(""), "quit");
  EXPECT_EQ(before, 5);

  std::thread([] { platform::mac::popup_tray_menu(); }).join();
  EXPECT_EQ(cap.count_containing("托盘菜单:非主线程调用,忽略"), 1u);
  platform::mac::set_menu_presenter(nullptr);
}

}  // namespace
}  // namespace tovalo_app::tray

namespace tovalo_app::tray {
namespace {

// A backend that shows the icon whenever its host is there and the claim
// is free, as the real ones do.
class FakeBackend : public Backend {
 public:
  FakeBackend(std::shared_ptr<HostClaim> claim, HostClaim::Who who, bool host) : claim_(claim), who_(who), host_(host) {}
  void retry() override {
    ++retries;
    if (host_ && claim_->claim(who_)) showing = true;
  }
  bool host_present() const override { return host_; }
  void host_leaves() {
    host_ = false;
    showing = false;
    claim_->release(who_);
  }
  int retries = 0;
  bool showing = false;

 private:
  std::shared_ptr<HostClaim> claim_;
  HostClaim::Who who_;
  bool host_;
};

TEST(IconHost, OneIconAtATimeAndTheOtherHostTakesOverWhenOneLeaves) {
  auto claim = std::make_shared<HostClaim>();
  auto sni = std::make_unique<FakeBackend>(claim, HostClaim::Sni, true);
  auto xembed = std::make_unique<FakeBackend>(claim, HostClaim::Xembed, true);
  FakeBackend *s = sni.get(), *x = xembed.get();
  IconHost host(std::move(sni), std::move(xembed), claim);
  EXPECT_EQ(host.active(), "StatusNotifierItem");
  EXPECT_TRUE(s->showing);
  EXPECT_FALSE(x->showing);
  // The panel's watcher goes: the system tray gets the icon.
  s->host_leaves();
  EXPECT_EQ(host.active(), "XEmbed");
  EXPECT_TRUE(x->showing);
  // Neither: no icon, and nothing claims it.
  x->host_leaves();
  EXPECT_EQ(host.active(), "");
  // A release by a backend that does not hold the claim changes nothing.
  claim->claim(HostClaim::Sni);
  claim->release(HostClaim::Xembed);
  EXPECT_EQ(host.active(), "StatusNotifierItem");
}

TEST(IconHost, TheFirstClaimSaysAHostIsThere) {
  auto claim = std::make_shared<HostClaim>();
  int claimed = 0;
  claim->set_on_claim([&] { ++claimed; });
  IconHost host(std::make_unique<FakeBackend>(claim, HostClaim::Sni, false), nullptr, claim);
  EXPECT_EQ(claimed, 0);  // no host: nothing to start
  EXPECT_TRUE(claim->claim(HostClaim::Xembed));
  EXPECT_TRUE(claim->claim(HostClaim::Xembed));  // held already: no second call
  EXPECT_FALSE(claim->claim(HostClaim::Sni));
  EXPECT_EQ(claimed, 1);
}

// A peer on the session bus that calls the icon's methods as fast as it
// can: however many events, one toggle, one refresh and one menu wait.
TEST(IconPump, AFloodOfEventsLeavesOneOfEachWaiting) {
  auto [tx, rx] = util::channel<TrayMsg>();
  auto [ref_tx, ref_rx] = util::channel<Refresh>();
  std::vector<std::function<void()>> posted;
  UiHooks hooks{[&](std::function<void()> f) { posted.push_back(std::move(f)); }, [] {}};
  int shown = 0;
  IconPump pump{tx, ref_tx, hooks, std::make_shared<StatusCell>()};
  pump.show_menu = [&] { ++shown; };
  for (int i = 0; i < 20000; ++i) {
    pump.handle(IconEvent{IconEvent::Kind::ContextMenu});
    pump.handle(IconEvent{IconEvent::Kind::Activate});
    pump.handle(IconEvent{IconEvent::Kind::Click, 3, true});
    pump.handle(IconEvent{IconEvent::Kind::Click, 1, false});
    pump.handle(IconEvent{IconEvent::Kind::Enter});
  }
  EXPECT_EQ(posted.size(), 1u);
  auto count = [](auto& r) {
    size_t n = 0;
    while (r.try_recv()) ++n;
    return n;
  };
  EXPECT_EQ(count(rx), 1u);
  EXPECT_EQ(count(ref_rx), 1u);

  // Once the menu has been shown and closed, the next request opens one.
  posted[0]();
  EXPECT_EQ(shown, 1);
  pump.handle(IconEvent{IconEvent::Kind::ContextMenu});
  EXPECT_EQ(posted.size(), 2u);
  // Work dropped without running frees the way as well.
  posted.clear();
  pump.handle(IconEvent{IconEvent::Kind::ContextMenu});
  EXPECT_EQ(posted.size(), 1u);
  // A toggle taken by the frame loop lets the next one through.
  pump.handle(IconEvent{IconEvent::Kind::Activate});
  EXPECT_EQ(count(rx), 1u);
}

TEST(IconHost, WithoutHostsNothingShows) {
  auto claim = std::make_shared<HostClaim>();
  IconHost host(std::make_unique<FakeBackend>(claim, HostClaim::Sni, false), nullptr, claim);
  EXPECT_EQ(host.active(), "");
  EXPECT_TRUE(host.any_backend());
}

}  // namespace
}  // namespace tovalo_app::tray

namespace tovalo_app::tray {
namespace {

using namespace std::chrono_literals;
using tvltest::app::poll_until;

// This process's threads of a name ("tray-pump", ...).
size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
    if (util::fs::read_file(t.path().string() + "/comm").value_or("") == name + "\n") ++n;
  return n;
}

// A private session bus for the process, and a watcher on it when asked.
struct TrayBus {
  tvltest::TempDir dir{"traybus"};
  tvltest::app::PrivateBus bus;
  std::optional<tvltest::app::Child> watcher;
  std::string saved;
  bool start() {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon") || !std::filesystem::exists("/usr/bin/python3")) return false;
    if (!bus.start(dir)) return false;
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    saved = old ? old : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    return true;
  }
  std::string watched() const { return dir.file("watcher.txt"); }
  bool start_watcher(const std::string& mode = "") {
    std::vector<std::string> args{TVL_SNI_WATCHER_PY, watched()};
    if (!mode.empty()) args.push_back(mode);
    watcher.emplace("/usr/bin/python3", args, tvltest::app::environment_with({"DBUS_SESSION_BUS_ADDRESS=" + bus.address}),
                    dir.file("w.out"), dir.file("w.err"));
    return poll_until([&] { return util::fs::read_file(watched()).value_or("").find("watcher up") != std::string::npos; },
                      20s);
  }
  std::string watcher_log() const { return util::fs::read_file(watched()).value_or("") + util::fs::read_file(dir.file("w.err")).value_or(""); }
  ~TrayBus() { setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1); }
};

UiHooks quiet_hooks() {
  return UiHooks{[](std::function<void()>) {}, [] {}};
}

TEST(TrayThreads, NoneWaitsForAHostThatIsNotThereAndAllStartWhenOneComes) {
  TrayBus b;
  if (!b.start()) GTEST_SKIP() << "no dbus-daemon or python3";
  tvltest::TempDir data{"traydata"};
  auto rt = install(quiet_hooks(), data.path(), InstallOptions{true, false});
  ASSERT_TRUE(rt) << rt.error().to_string();
  EXPECT_FALSE(rt->threads_started());
  for (const char* name : {"tray-pump", "tray-menu-pump", "tray-status"}) EXPECT_EQ(threads_named(name), 0u) << name;
  ASSERT_TRUE(b.start_watcher()) << b.watcher_log();
  ASSERT_TRUE(poll_until([&] { return rt->threads_started(); }, 20s)) << b.watcher_log();
  EXPECT_EQ(rt->host(), "StatusNotifierItem");
  EXPECT_TRUE(poll_until([&] { return threads_named("tray-pump") == 1 && threads_named("tray-status") == 1; }, 10s));
}

TEST(TrayThreads, AWatchersErrorTextReachesTheLogPrintable) {
  TrayBus b;
  if (!b.start()) GTEST_SKIP() << "no dbus-daemon or python3";
  ASSERT_TRUE(b.start_watcher("refuse")) << b.watcher_log();
  util::log::Capture cap;
  tvltest::TempDir data{"traydata"};
  auto rt = install(quiet_hooks(), data.path(), InstallOptions{true, false});
  ASSERT_TRUE(rt) << rt.error().to_string();
  ASSERT_TRUE(poll_until([&] { return cap.count_containing("向 StatusNotifierWatcher 注册失败") > 0; }, 20s))
      << b.watcher_log();
  EXPECT_EQ(cap.count_containing("no\\u{1b}]0;owned\\u{7}\\n[ERROR] forged line"), 1u);
  for (const auto& line : cap.lines()) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("[ERROR] forged")) << line;
  }
}

}  // namespace
}  // namespace tovalo_app::tray
