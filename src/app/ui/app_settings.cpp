// Opening the settings window, from the result window's gear and from the
// tray. Each opening from closed reloads what the window shows of the
// daemon and of the login item; the first one also centres the window.
#include "app/logger/logger.h"
#include "app/platform/platform.h"
#include "app/ui/app.h"
#include "app/ui/settings/settings_window.h"

namespace tovalo_app::ui {
namespace {
constexpr std::string_view kTarget = "tovalo_app::ui";
using util::log::Level;
namespace mac = platform::mac;
}  // namespace

void open_settings(const SharedPtr& shared, const host::ContextPtr& ctxp) {
  host::Context& ctx = *ctxp;
  if (!ctx.fonts_ready()) {
    bool first;
    {
      std::lock_guard lock(shared->first);
      first = !std::exchange(shared->second->settings_open_pending, true);
    }
    if (first) log_to(Level::Info, kTarget, "打开设置窗口挂起:字体图集未就绪");
    ctx.request_repaint(host::kRoot);
    return;
  }
  bool was_open, first_time = false;
  {
    std::lock_guard lock(shared->first);
    settings::SettingsState& s = shared->second->settings;
    was_open = std::exchange(s.window_open, true);
    mac::set_dock_icon(true);
    if (!was_open) {
      first_time = !std::exchange(s.centred_once, true);
      s.exclusions_due = s.volumes_due = true;
    }
  }
  if (!was_open) {
    settings::SettingsState::AutostartResult status;
    if (auto r = settings::services().autostart_status(); r)
      status = uint8_t(std::clamp(*r, 0, 3));
    else
      status = fmt::format("读取开机自启状态失败:{}", r.error().to_string());
    theme::Theme t = theme::current_theme();
    std::lock_guard lock(shared->first);
    shared->second->settings.autostart_loaded(status);
    shared->second->theme.check_now_with(ctx, t);
  }
  if (auto r = mac::show_settings_window(first_time); !r) {
    log_to(Level::Warn, kTarget, "设置窗口原生定位/置前失败,退回 GLFW 命令:{}", r.error().to_string());
    ctx.send_command(kSettingsViewport, host::Command::visible(true));
    ctx.send_command(kSettingsViewport, host::Command::focus());
    // Its window did not exist yet (an opening in the very first frame):
    // the next opening centres it instead.
    if (first_time && !ctx.native_window(kSettingsViewport)) {
      std::lock_guard lock(shared->first);
      shared->second->settings.centred_once = false;
    }
  }
  ctx.request_repaint(kSettingsViewport);
  ctx.request_repaint(host::kRoot);
  log_to(Level::Info, kTarget, "打开设置窗口(此前{};{})", was_open ? "已打开" : "隐藏", first_time ? "首次居中" : "保持位置/置前");
}

bool take_pending_settings(const SharedPtr& shared, const host::ContextPtr& ctx) {
  if (!ctx->fonts_ready()) return false;
  {
    std::lock_guard lock(shared->first);
    if (!std::exchange(shared->second->settings_open_pending, false)) return false;
  }
  log_to(Level::Info, kTarget, "挂起的设置窗口打开:现在打开");
  open_settings(shared, ctx);
  return true;
}

}  // namespace tovalo_app::ui
