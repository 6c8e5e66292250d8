#include "app/tray/tray.h"

#include <thread>

#include "app/autostart/autostart.h"
#include "app/engine_launcher/engine_launcher.h"
#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/tray/tray_backend.h"
#include "client/client.h"
#include "util/thread_name.h"

namespace tovalo_app::tray {
namespace {

constexpr std::string_view kTarget = "tovalo_app::tray";
using i18n::Text;
using util::log::Level;
using namespace std::chrono_literals;

// How long a menu request waits for the status it asked for: a daemon
// answers in a few milliseconds, one that hangs must not hold the menu.
constexpr auto kFreshStatusWait = 300ms;

bool enables_start(std::string_view state) { return state.empty() || state == "offline" || state == "no-engine"; }

template <typename F>
bool spawn_named(const char* name, F&& body, std::string_view error_line) {
  try {
    std::thread([name, body = std::forward<F>(body)]() mutable {
      util::set_current_thread_name(name);
      try {
        body();
      } catch (const std::exception& e) {
        log_to(Level::Error, kTarget, "托盘线程 {} 异常: {}", name, e.what());
      }
    }).detach();
    return true;
  } catch (const std::exception& e) {
    log_to(Level::Error, kTarget, fmt::runtime(error_line), e.what());
    return false;
  }
}

}  // namespace

uint8_t dispatch(std::string_view id) {
  static constexpr std::pair<std::string_view, TrayMsg> kIds[] = {
      {"open-search", TrayMsg::TogglePalette}, {"open-window", TrayMsg::OpenWindow},
      {"gaps", TrayMsg::OpenGaps},             {"autostart", TrayMsg::ToggleAutostart},
      {"settings", TrayMsg::OpenSettings},     {"check-update", TrayMsg::CheckUpdate},
      {"quit", TrayMsg::Quit},                 {"engine-state", TrayMsg::StartEngine},
  };
  for (auto [name, msg] : kIds)
    if (name == id) return uint8_t(msg);
  return kNoMsg;
}

std::string state_label(std::string_view state) {
  Text text = state == "building"      ? Text::EngineStateBuilding
              : state == "ready"       ? Text::EngineStateReady
              : state == "reconciling" ? Text::EngineStateReconciling
              : state == "degraded"    ? Text::EngineStateRescanning
              : state == "offline"     ? Text::EngineStateOffline
                                       : Text::EngineStateNotRunning;
  return std::string(i18n::tr(text));
}

std::string engine_item_text(std::string_view state, bool start_failed) {
  std::string text = state_label(state);
  if (start_failed && enables_start(state)) {
    text += " · ";
    text += i18n::tr(Text::EngineStartFailed);
  }
  return text;
}

std::string gaps_text(const client::GapCounts& gaps) {
  return "⚠ " + i18n::format::gaps_summary(gaps.not_indexed, gaps.unfollowed);
}

void StatusCell::store(TrayStatus s) {
  {
    std::lock_guard lock(mu);
    status = std::move(s);
    ++generation;
  }
  cv.notify_all();
}
TrayStatus StatusCell::copy() const {
  std::lock_guard lock(mu);
  return status;
}
uint64_t StatusCell::current_generation() const {
  std::lock_guard lock(mu);
  return generation;
}
bool StatusCell::wait_newer(uint64_t seen, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, limit, [&] { return generation > seen; });
}

bool send_msg(const util::Sender<TrayMsg>& tx, TrayMsg msg) {
  if (tx.send_folded(msg)) return true;
  log_to(Level::Warn, kTarget, "托盘消息发送失败:{}", "接收端已关闭");
  return false;
}

std::optional<TrayStatus> read_status(const std::string& data_dir) {
  client::CallOptions opts;
  // The status thread serves requests one by one: a daemon that accepts
  // and never answers must not stall every later refresh for long.
  opts.connect_timeout = 1s;
  opts.read_timeout = 2s;
  opts.write_timeout = 1s;
  auto r = client::status(client::DaemonPaths{data_dir}, opts);
  if (!r) {
    log_to(Level::Warn, kTarget, "托盘状态刷新失败(保留上次快照):{}", r.error().to_string());
    return std::nullopt;
  }
  if (!*r) return TrayStatus{"no-engine", {}};
  return TrayStatus{(*r)->state, client::count_gaps((*r)->gaps, (*r)->unfollowed_count)};
}

bool HostClaim::claim(Who who) {
  int none = None;
  if (!held_.compare_exchange_strong(none, who)) return held_.load() == who;
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    f = on_claim_;
  }
  if (f) f();
  return true;
}
void HostClaim::set_on_claim(std::function<void()> f) {
  std::lock_guard lock(mu_);
  on_claim_ = std::move(f);
}

void IconPump::handle(const IconEvent& e) {
  auto ask_refresh = [&] {
    if (!refresh.send_folded(Refresh{})) {
      log_to(Level::Warn, kTarget, "托盘状态刷新请求失败:{}", "接收端已关闭");
      return false;
    }
    hooks.repaint();
    return true;
  };
  auto toggle = [&] {
    util::log::log_limited(Level::Info, kTarget, "托盘左键:切换悬浮条");
    if (send_msg(tx, TrayMsg::TogglePalette)) hooks.repaint();
  };
  auto menu = [&] {
    if (menu_waiting->exchange(true)) return;  // one is waiting or open already
    // The menu shows the state of this moment: ask for it and give the
    // answer a short while before the menu opens.
    uint64_t seen = status->current_generation();
    if (ask_refresh()) status->wait_newer(seen, kFreshStatusWait);
    // The next request may open a menu once this one is done, or once the
    // work is dropped without running (the main queue gone at exit).
    struct Done {
      explicit Done(std::shared_ptr<std::atomic<bool>> w) : waiting(std::move(w)) {}
      Done(const Done&) = delete;
      Done& operator=(const Done&) = delete;
      ~Done() { waiting->store(false); }
      std::shared_ptr<std::atomic<bool>> waiting;
    };
    hooks.post_main([done = std::make_shared<Done>(menu_waiting), show = show_menu] {
      if (show)
        show();
      else
        platform::mac::popup_tray_menu();
      done->waiting->store(false);
    });
  };
  switch (e.kind) {
    case IconEvent::Kind::Click:
      if (e.button == 1 && !e.down) toggle();
      if (e.button == 3 && e.down) menu();
      break;
    case IconEvent::Kind::Activate:
      // No hover on this host: the click is when the status is read.
      ask_refresh();
      toggle();
      break;
    case IconEvent::Kind::ContextMenu: menu(); break;
    case IconEvent::Kind::Enter: ask_refresh(); break;
    case IconEvent::Kind::Other: break;
  }
}

// The threads' ends, kept until a host takes the icon: without one, no
// thread waits for events that cannot come.
struct Pumps {
  std::mutex mu;
  bool started = false;
  std::optional<util::Receiver<IconEvent>> icon_rx;
  std::optional<util::Receiver<std::string>> menu_rx;
  std::optional<util::Receiver<Refresh>> ref_rx;
  IconPump pump;
  std::string data_dir;
};

namespace {

void start_pumps(const std::shared_ptr<Pumps>& p) {
  std::lock_guard lock(p->mu);
  if (p->started) return;
  p->started = true;
  log_to(Level::Info, kTarget, "托盘宿主已出现:启动托盘线程");
  spawn_named(
      "tray-pump",
      [rx = std::move(*p->icon_rx), pump = p->pump]() mutable {
        while (auto e = rx.recv()) pump.handle(*e);
      },
      "托盘事件泵线程启动失败(左键切换将无响应):{}");
  spawn_named(
      "tray-menu-pump",
      [rx = std::move(*p->menu_rx), tx = p->pump.tx, hooks = p->pump.hooks]() mutable {
        while (auto id = rx.recv()) {
          uint8_t m = dispatch(*id);
          if (m == kNoMsg) {
            log_to(Level::Warn, kTarget, "托盘菜单未知 id({}):忽略", *id);
            continue;
          }
          if (*id == "gaps") log_to(Level::Info, kTarget, "托盘缺口项点击:打开完整窗口并展开缺口面板");
          if (send_msg(tx, TrayMsg(m))) hooks.repaint();
        }
      },
      "托盘菜单事件泵线程启动失败(菜单项将无响应):{}");
  spawn_named(
      "tray-status",
      [rx = std::move(*p->ref_rx), status = p->pump.status, hooks = p->pump.hooks, data_dir = p->data_dir]() mutable {
        while (rx.recv()) {
          if (auto s = read_status(data_dir)) {
            status->store(std::move(*s));
            hooks.repaint();
          }
        }
      },
      "托盘状态刷新线程启动失败(状态项将不刷新):{}");
  p->icon_rx.reset();
  p->menu_rx.reset();
  p->ref_rx.reset();
}

}  // namespace

void HostClaim::release(Who who) {
  int w = who;
  if (!held_.compare_exchange_strong(w, None)) return;
  // Held while the callback runs, so that once set_on_release(nullptr)
  // returns no callback still reaches into the backends it names.
  std::lock_guard calling(release_call_mu_);
  std::function<void(Who)> f;
  {
    std::lock_guard lock(mu_);
    f = on_release_;
  }
  if (f) f(who);
}
void HostClaim::set_on_release(std::function<void(Who)> f) {
  std::lock_guard calling(release_call_mu_);
  std::lock_guard lock(mu_);
  on_release_ = std::move(f);
}

IconHost::IconHost(std::unique_ptr<Backend> sni, std::unique_ptr<Backend> xembed, std::shared_ptr<HostClaim> claim)
    : claim_(std::move(claim)), sni_(std::move(sni)), xembed_(std::move(xembed)) {
  claim_->set_on_release([this](HostClaim::Who released) {
    Backend* other = released == HostClaim::Sni ? xembed_.get() : sni_.get();
    if (other) other->retry();
  });
  // A host that was there before this point may have been passed over
  // while the other backend held the claim for a moment.
  if (claim_->holder() == HostClaim::None) {
    if (sni_) sni_->retry();
    if (xembed_ && claim_->holder() == HostClaim::None) xembed_->retry();
  }
}

IconHost::~IconHost() {
  claim_->set_on_release(nullptr);
  claim_->set_on_claim(nullptr);
  xembed_.reset();
  sni_.reset();
}

std::string IconHost::active() const {
  switch (claim_->holder()) {
    case HostClaim::Sni: return "StatusNotifierItem";
    case HostClaim::Xembed: return "XEmbed";
    default: return "";
  }
}

TrayRuntime::TrayRuntime() = default;
TrayRuntime::TrayRuntime(TrayRuntime&&) noexcept = default;
TrayRuntime& TrayRuntime::operator=(TrayRuntime&&) noexcept = default;
TrayRuntime::~TrayRuntime() = default;

std::string TrayRuntime::host() const { return icon ? icon->active() : ""; }

bool TrayRuntime::threads_started() const {
  if (!pumps) return false;
  std::lock_guard lock(pumps->mu);
  return pumps->started;
}

bool TrayRuntime::autostart_ticked() const {
  const MenuItem* it = menu ? menu->find("autostart") : nullptr;
  return it && it->ticked;
}
void TrayRuntime::set_autostart_tick(bool on) {
  if (MenuItem* it = menu ? menu->find("autostart") : nullptr) it->ticked = on;
}

void TrayRuntime::sync() {
  if (!menu) return;
  TrayStatus now = status ? status->copy() : TrayStatus{};
  const bool failed = engine_launcher::last_failure().has_value();
  if (now.state != last_state || failed != last_start_failed) {
    if (MenuItem* it = menu->find("engine-state")) {
      it->text = engine_item_text(now.state, failed);
      it->enabled = enables_start(now.state);
      log_to(Level::Info, kTarget, "托盘状态项:{}", it->text);
    }
    last_state = now.state;
    last_start_failed = failed;
  }
  if (now.gaps != last_gaps) {
    MenuItem* g = menu->find("gaps");
    if (now.gaps.total() > 0 && g) {
      g->text = gaps_text(now.gaps);
    } else if (now.gaps.total() > 0) {
      MenuItem item{"gaps", gaps_text(now.gaps)};
      std::string text = item.text;
      if (auto r = menu->insert(1, std::move(item)); r)
        log_to(Level::Info, kTarget, "托盘缺口项挂载:{}", text);
      else
        log_to(Level::Warn, kTarget, "托盘缺口项挂载失败: {}", r.error().to_string());
    } else if (g) {
      if (auto r = menu->remove("gaps"); !r) log_to(Level::Warn, kTarget, "托盘缺口项移除失败: {}", r.error().to_string());
    }
    last_gaps = now.gaps;
  }
}

void TrayRuntime::sync_update(const update::UpdatePhase& phase) {
  if (!menu || phase == last_phase) return;
  last_phase = phase;
  if (MenuItem* it = menu->find("check-update")) {
    it->text = update::tray_text(phase);
    it->enabled = phase.kind != update::UpdatePhase::Kind::Checking;
  }
}

void TrayRuntime::relabel() {
  if (!menu) return;
  auto set = [&](std::string_view id, std::string text) {
    if (MenuItem* it = menu->find(id)) it->text = std::move(text);
  };
  set("open-search", std::string(i18n::tr(Text::OpenQuickSearch)));
  set("open-window", std::string(i18n::tr(Text::OpenFullWindow)));
  set("autostart", std::string(i18n::tr(Text::LaunchAtLoginMenuItem)));
  set("settings", std::string(i18n::tr(Text::SettingsMenuItem)));
  set("quit", std::string(i18n::tr(Text::Quit)));
  set("engine-state", engine_item_text(last_state, last_start_failed));
  set("gaps", gaps_text(last_gaps));
  if (MenuItem* it = menu->find("check-update")) {
    it->text = update::tray_text(last_phase);
    it->enabled = last_phase.kind != update::UpdatePhase::Kind::Checking;
  }
  log_to(Level::Info, kTarget, "托盘菜单文案已按当前语言刷新");
}

std::expected<TrayRuntime, util::Error> install(UiHooks hooks, const std::string& data_dir,
                                                const InstallOptions& options) {
  TrayRuntime rt;
  // 1. The menu.
  bool ticked = false;
  if (auto s = autostart::status(); s)
    ticked = *s == 1;
  else
    log_to(Level::Debug, kTarget, "托盘:开机自启状态不可用(按未勾选呈现): {}", s.error().to_string());
  rt.menu = std::make_unique<Menu>(build_menu(ticked));

  // 5. The status record and the channels (made before the icon, whose
  // events go straight onto them).
  rt.status = std::make_shared<StatusCell>();
  auto [msg_tx, msg_rx] = util::channel<TrayMsg>();
  auto [ref_tx, ref_rx] = util::channel<Refresh>();
  auto [icon_tx, icon_rx] = util::channel<IconEvent>();
  auto [menu_tx, menu_rx] = util::channel<std::string>();
  rt.rx.emplace(std::move(msg_rx));
  rt.refresh = ref_tx;
  auto pumps = std::make_shared<Pumps>();
  pumps->icon_rx.emplace(std::move(icon_rx));
  pumps->menu_rx.emplace(std::move(menu_rx));
  pumps->ref_rx.emplace(std::move(ref_rx));
  pumps->pump = IconPump{msg_tx, ref_tx, hooks, rt.status};
  pumps->data_dir = data_dir;
  rt.pumps = pumps;

  // 2, 3. The icon, on whichever host the desktop has; the first host to
  // take it starts the threads (6).
  auto claim = std::make_shared<HostClaim>();
  claim->set_on_claim([weak = std::weak_ptr<Pumps>(pumps)] {
    if (auto p = weak.lock()) start_pumps(p);
  });
  IconImage icon = product_icon();
  if (icon.width != kIconSide || icon.height != kIconSide || icon.rgba.size() != size_t(kIconSide) * kIconSide * 4)
    return util::fail("托盘图标数据非法(内部构造,不应发生): {}x{}", icon.width, icon.height);
  // A repeat of an event still waiting folds into it.
  auto sink = [tx = icon_tx](const IconEvent& e) { (void)tx.send_folded(e); };
  std::unique_ptr<Backend> sni, xembed;
  if (options.use_dbus) sni = start_sni({icon, "tovalo", sink, claim});
  if (options.use_x11) xembed = start_xembed({icon, "tovalo", sink, claim});
  if (!sni && !xembed) return util::fail("托盘图标创建失败: {}", "既无会话总线也无 X 显示");
  bool present = (sni && sni->host_present()) || (xembed && xembed->host_present());
  rt.icon = std::make_unique<IconHost>(std::move(sni), std::move(xembed), claim);
  icon_tx = {};
  if (!present)
    log_to(Level::Error, "tovalo_app::ui", "菜单栏托盘不可用:{}",
           "未找到托盘宿主(会话总线上无 StatusNotifierWatcher,X 上无 _NET_SYSTEM_TRAY_S0);宿主出现后自动安装图标");

  // 4. The pop-up's view of the menu.
  platform::mac::register_tray_menu(platform::mac::TrayMenuLink{
      rt.menu.get(), nullptr, menu_tx});

  // 7. The first status.
  if (!rt.refresh.send_folded(Refresh{})) log_to(Level::Warn, kTarget, "托盘首次状态刷新请求失败:{}", "接收端已关闭");
  log_to(Level::Info, kTarget, "菜单栏托盘已安装(左键切换悬浮条;右键菜单)");
  return rt;
}

}  // namespace tovalo_app::tray
