// Starting update checks: on demand (tray, settings window, start-up) and
// once a day while the settings ask for it. The check itself and its phase
// live in app/update; here it meets the shared record and the host.
#include <cstdlib>
#include <thread>
#include <utility>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/platform/desktop_notify.h"
#include "app/settings/settings.h"
#include "app/ui/app.h"
#include "util/thread_name.h"

namespace tovalo_app::ui {
namespace {
constexpr std::string_view kTarget = "tovalo_app::ui";
using util::log::Level;
}  // namespace

platform::mac::FetchOptions update_fetch_options() {
  platform::mac::FetchOptions o;
  if (const char* ca = std::getenv("TVL_UPDATE_CA_FILE"); ca && *ca) o.ca_file = ca;
  return o;
}

void spawn_update_check(const SharedPtr& shared, const host::ContextPtr& ctx) {
  std::optional<util::Sender<update::CheckOutcome>> tx;
  {
    std::lock_guard lock(shared->first);
    tx = shared->second->update.begin();
  }
  if (!tx) return;
  ctx->request_repaint(host::kRoot);
  // The thread holds the context only to ask for frames; the last one also
  // comes when the check ends abnormally.
  auto repaint = [ctx] { ctx->request_repaint(host::kRoot); };
  if (auto r = update::spawn_check_thread(std::move(*tx), repaint, update_fetch_options()); !r) {
    log_to(Level::Error, kTarget, "检查更新线程启动失败: {}", r.error().to_string());
    {
      std::lock_guard lock(shared->first);
      shared->second->update.spawn_failed(r.error().to_string());
    }
    ctx->request_repaint(host::kRoot);
  }
}

util::Status spawn_auto_check(std::string data_dir, std::function<void()> check, std::chrono::milliseconds interval) {
  try {
    std::thread([data_dir = std::move(data_dir), check = std::move(check), interval] {
      util::set_current_thread_name("update-auto-check");
      for (;;) {
        std::this_thread::sleep_for(interval);
        try {
          // Read again each round, so switching the check off in the
          // settings takes effect from the next day on.
          if (tovalo_app::settings::load(data_dir).check_updates) {
            log_to(Level::Info, kTarget, "定时检查更新(每 24h)");
            check();
          } else {
            log_to(Level::Info, kTarget, "定时检查更新:设置已关闭,跳过本轮");
          }
        } catch (const std::exception& e) {
          log_to(Level::Warn, kTarget, "定时检查更新异常: {}", e.what());
        }
      }
    }).detach();
  } catch (const std::exception& e) {
    return util::fail("{}", e.what());
  }
  return {};
}

}  // namespace tovalo_app::ui

namespace tovalo_app::ui {

void App::tick_update(host::Context& ctx) {
  bool changed, settings_open;
  update::UpdatePhase phase;
  std::optional<host::Clock::time_point> started;
  {
    std::lock_guard lock(shared_->first);
    Shared& s = *shared_->second;
    changed = s.update.tick();
    phase = s.update.phase;
    started = s.update.started;
    settings_open = s.settings.window_open;
  }
  if (changed) {
    log_to(Level::Info, kTarget, "更新状态: {}", update::debug_name(phase.kind));
    if (settings_open) ctx.request_repaint(kSettingsViewport);
    if (std::exchange(update_from_tray_, false) && phase.kind == update::UpdatePhase::Kind::Failed)
      platform::notify::show(update::tray_text(phase), std::string(i18n::tr(i18n::Text::UpdateCheckFailed)));
  }
  // A check that never answers is given up after a while: a frame must come
  // at that moment even when nothing else asks for one.
  if (started) ctx.request_repaint_after(host::kRoot, *started + update::kGiveUpAfter - host::Clock::now());
  sync_tray_update(phase);
}

}  // namespace tovalo_app::ui
