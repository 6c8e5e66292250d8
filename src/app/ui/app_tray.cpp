// The tray in the frame loop: installing it, performing its messages on the
// main thread, keeping its menu texts current, and the pop-up that shows
// its menu.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "app/autostart/autostart.h"
#include "app/engine_launcher/engine_launcher.h"
#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/platform/desktop_notify.h"
#include "app/platform/platform.h"
#include "app/ui/app.h"
#include "app/ui/widgets/popup_menu.h"
#include "util/debug_form.h"
#include "client/paths.h"

namespace tovalo_app::ui {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui";
using util::log::Level;

std::string menu_line(const std::vector<tray::MenuItem>& items) {
  std::string out;
  for (const auto& it : items) {
    if (!out.empty()) out += " | ";
    if (it.separator()) {
      out += "—";
      continue;
    }
    if (it.check) out += it.ticked ? "[x] " : "[ ] ";
    out += it.text;
    if (!it.enabled) out += " (禁用)";
  }
  return out;
}

// The end-to-end tests pick menu items without a pointer: with
// TVL_TRAY_STANDIN_CHOICES set (item identifiers, comma-separated, one taken
// per pop-up) the menu is only written to the log and the next listed item
// is chosen. Without it the menu is the host's modal popup at the pointer.
std::optional<std::string> standin_choice() {
  static const char* set = std::getenv("TVL_TRAY_STANDIN_CHOICES");
  static std::string pending = set ? set : "";
  if (!set || pending.empty()) return std::nullopt;
  size_t comma = pending.find(',');
  std::string id = pending.substr(0, comma);
  pending = comma == std::string::npos ? "" : pending.substr(comma + 1);
  return id.empty() ? std::nullopt : std::optional(id);
}

bool standin_wanted() { return std::getenv("TVL_TRAY_STANDIN_CHOICES") != nullptr; }

std::optional<std::string> popup_at_pointer(host::Context& ctx, const std::vector<tray::MenuItem>& items) {
  std::vector<platform::mac::MenuEntry> entries = tray_menu_entries(items);
  auto [x, y] = platform::mac::pointer_position().value_or(std::pair{0, 0});
  auto tag = platform::mac::popup_menu_at(ctx, entries, float(x), float(y));
  if (!tag || *tag < 0 || size_t(*tag) >= items.size()) return std::nullopt;
  return items[size_t(*tag)].id;
}

}  // namespace

std::vector<platform::mac::MenuEntry> tray_menu_entries(const std::vector<tray::MenuItem>& items) {
  std::vector<platform::mac::MenuEntry> entries;
  entries.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    platform::mac::MenuEntry e;
    e.separator = it.separator();
    e.enabled = it.enabled;
    e.tag = int64_t(i);
    e.label = it.text;
    e.check = it.check;
    e.checked = it.ticked;
    entries.push_back(std::move(e));
  }
  return entries;
}

void App::install_tray(bool wanted) {
  if (!wanted) {
    log_to(Level::Info, kTarget, "托盘:按启动参数不安装");
    return;
  }
  tray::UiHooks hooks{[ctx = ctx_](std::function<void()> f) { ctx->post_main(std::move(f)); },
                      [ctx = ctx_] { ctx->request_repaint(host::kRoot); }};
  auto t = tray::install(std::move(hooks), data_dir_);
  if (!t) {
    log_to(Level::Error, kTarget, "菜单栏托盘不可用:{}", t.error().to_string());
    return;
  }
  tray_ = std::move(*t);
  // The texts are brought up to date just before the menu shows.
  platform::mac::set_menu_presenter([this](const std::vector<tray::MenuItem>& items) {
    sync_tray();
    log_to(Level::Info, kTarget, "托盘菜单项:{}", menu_line(items));
    if (standin_wanted()) return standin_choice();
    if (hold_tray_menu(shared_, *ctx_)) return std::optional<std::string>();
    return popup_at_pointer(*ctx_, items);
  });
}

bool hold_tray_menu(const SharedPtr& shared, host::Context& ctx) {
  if (ctx.fonts_ready()) return false;
  bool first;
  {
    std::lock_guard lock(shared->first);
    first = !std::exchange(shared->second->tray_menu_pending, true);
  }
  if (first) log_to(Level::Info, kTarget, "托盘菜单挂起:字体图集未就绪");
  ctx.request_repaint(host::kRoot);
  return true;
}

bool take_pending_tray_menu(const SharedPtr& shared, host::Context& ctx) {
  if (!ctx.fonts_ready()) return false;
  std::lock_guard lock(shared->first);
  return std::exchange(shared->second->tray_menu_pending, false);
}

void App::sync_tray_update(const update::UpdatePhase& phase) {
  if (tray_) tray_->sync_update(phase);
}

void App::sync_tray() {
  bool relabel;
  {
    std::lock_guard lock(shared_->first);
    relabel = std::exchange(shared_->second->settings.tray_relabel, false);
  }
  if (!tray_) return;
  if (relabel) tray_->relabel();
  tray_->sync();
}

void App::drain_tray(host::Context& ctx) {
  bool autostart_handled = false;
  if (tray_ && tray_->rx) drain_tray_messages(ctx, autostart_handled);
  sync_tray_login_item(autostart_handled);
}

void App::sync_tray_login_item(bool autostart_handled) {
  std::optional<bool> chosen;
  {
    std::lock_guard lock(shared_->first);
    chosen = std::exchange(shared_->second->settings.tray_login_item, std::nullopt);
  }
  // A click on the tray's own item in this frame wins over the window's.
  if (!chosen || autostart_handled || !tray_) return;
  tray_->set_autostart_tick(*chosen);
  log_to(Level::Info, kTarget, "设置页自启:同步托盘勾选 {}", *chosen);
}

void App::drain_tray_messages(host::Context& ctx, bool& autostart_handled) {
  using tray::TrayMsg;
  while (auto m = tray_->rx->try_recv()) {
    switch (*m) {
      case TrayMsg::TogglePalette:
        util::log::log_limited(Level::Info, kTarget, "托盘:切换悬浮条");
        palette_toggle(shared_, ctx, "托盘");
        break;
      case TrayMsg::OpenWindow:
        log_to(Level::Info, kTarget, "托盘:打开完整窗口");
        results_open(shared_, ctx);
        break;
      case TrayMsg::OpenGaps:
        log_to(Level::Info, kTarget, "托盘:打开完整窗口(缺口面板)");
        {
          std::lock_guard lock(shared_->first);
          shared_->second->results.gaps_open = true;
          shared_->second->results.prepare_open();
        }
        results_open(shared_, ctx);
        break;
      case TrayMsg::ToggleAutostart: {
        // The pop-up flipped the tick already: that is what the user wants.
        bool wanted = tray_->autostart_ticked();
        settings::SettingsState::AutostartResult result;
        if (auto r = autostart::apply_user_choice(data_dir_, wanted); r) {
          log_to(Level::Info, kTarget, "托盘:开机自启 → {}", autostart::status_label(*r));
          result = uint8_t(std::clamp(*r, 0, 3));
        } else {
          std::string text = r.error().to_string();
          log_to(Level::Warn, kTarget, "托盘:开机自启设置失败: {}", text);
          // The menu has closed: the user hears why in a notification.
          platform::notify::show(std::string(i18n::tr(i18n::Text::LaunchAtLoginSetFailed)), autostart::user_reason(text));
          result = std::move(text);
        }
        bool effective, known, open;
        std::optional<bool> page;
        {
          std::lock_guard lock(shared_->first);
          auto& st = shared_->second->settings;
          // The settings window's switch shows what the tray's click did.
          std::tie(effective, known) = st.apply_autostart_result(wanted, result);
          open = st.window_open;
          page = st.page_login_item;
        }
        if (known) {
          tray_->set_autostart_tick(effective);
          if (effective != wanted)
            log_to(Level::Warn, kTarget, "托盘:自启未达成目标态(期望 {},实际 {});勾选按实际校准", wanted, effective);
        } else {
          // The last state known anywhere: the settings page's, else the
          // one before the click.
          bool tick = page.value_or(!wanted);
          tray_->set_autostart_tick(tick);
          log_to(Level::Warn, kTarget, "托盘:自启设置失败,勾选校准为 {}(点击前 {};设置页实际 {})", tick, !wanted,
                 util::debug_opt(page));
        }
        if (open) ctx.request_repaint(kSettingsViewport);
        autostart_handled = true;
        break;
      }
      case TrayMsg::OpenSettings:
        log_to(Level::Info, kTarget, "托盘:打开设置");
        open_settings(shared_, ctx_);
        break;
      case TrayMsg::CheckUpdate: {
        update::UpdatePhase phase;
        {
          std::lock_guard lock(shared_->first);
          phase = shared_->second->update.phase;
        }
        using K = update::UpdatePhase::Kind;
        if (phase.kind == K::Available) {
          log_to(Level::Info, kTarget, "托盘:打开下载页");
          if (auto r = update::open_download_page(); !r) log_to(Level::Warn, kTarget, "打开下载页失败: {}", r.error());
        } else if (phase.kind == K::Checking) {
          log_to(Level::Debug, kTarget, "托盘:检查进行中,忽略重复点击");
        } else {
          log_to(Level::Info, kTarget, "托盘:检查更新");
          update_from_tray_ = true;
          spawn_update_check(shared_, ctx_);
          std::lock_guard lock(shared_->first);
          if (shared_->second->settings.window_open) ctx.request_repaint(kSettingsViewport);
        }
        break;
      }
      case TrayMsg::Quit:
        flush_pending_size();
        log_to(Level::Info, kTarget, "托盘:退出 App(引擎常驻)");
        quitting_ = true;
        ctx.send_command(host::kRoot, host::Command::close());
        ctx.request_repaint(host::kRoot);
        break;
      case TrayMsg::StartEngine: {
        log_to(Level::Info, kTarget, "托盘:拉起引擎");
        try {
          // The launcher serialises its runs itself: a second click while a
          // run is under way waits, then finds the engine ready.
          std::thread([dir = data_dir_, refresh = tray_->refresh] {
            if (auto r = engine_launcher::ensure_engine(client::DaemonPaths{dir}); !r)
              log_to(Level::Warn, kTarget, "引擎拉起失败:{}", r.error().to_string());
            else
              log_to(Level::Info, kTarget, "引擎拉起完成");
            if (!refresh.send_folded(tray::Refresh{})) log_to(Level::Warn, kTarget, "托盘状态刷新请求失败:{}", "接收端已关闭");
          }).detach();
        } catch (const std::exception& e) {
          log_to(Level::Warn, kTarget, "引擎拉起线程启动失败:{}", e.what());
        }
        break;
      }
    }
  }
}

}  // namespace tovalo_app::ui
