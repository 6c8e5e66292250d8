#include "app/ui/settings/settings_state.h"

#include "app/autostart/autostart.h"
#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "engine/config/config.h"
#include "util/debug_form.h"

namespace tovalo_app::ui::settings {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::settings";
using i18n::Text;
using util::log::Level;

// The login item's status as the user reads it: 0 not registered, 1
// enabled, 2 awaiting approval, 3 not found.
std::string_view status_text(uint8_t status) {
  switch (status) {
    case 0: return i18n::tr(Text::NotRegisteredOff);
    case 1: return i18n::tr(Text::EnabledByAutostartEntry);
    case 2: return i18n::tr(Text::RegisteredStartsAtLoginStatus);
    default: return i18n::tr(Text::EntryNotFoundNotYetEffective);
  }
}

}  // namespace

std::string ExcludeError::text() const {
  switch (kind) {
    case Kind::Daemon: return i18n::system_errors_shown(text_);
    case Kind::NoReason: return std::string(i18n::tr(Text::ExcludedFoldersFailedNoReason));
    case Kind::WorkerExited: return std::string(i18n::tr(Text::ExcludedFoldersWorkerExited));
    case Kind::StartFailed: return std::string(i18n::tr(Text::ExcludedFoldersWorkerStartFailed));
    case Kind::NotUtf8:
      return i18n::fill(i18n::tr(Text::CannotExcludeNotUtf8), {{"path", text_}});
  }
  return {};
}

std::string ExcludeError::debug() const {
  switch (kind) {
    case Kind::Daemon: return "Daemon(" + util::debug_str(text_) + ")";
    case Kind::NoReason: return "NoReason";
    case Kind::WorkerExited: return "WorkerExited";
    case Kind::StartFailed: return "StartFailed";
    case Kind::NotUtf8: return "NotUtf8(" + util::debug_str(text_) + ")";
  }
  return {};
}

std::string AutostartError::text() const {
  switch (kind) {
    case Kind::ReadFailed: return std::string(i18n::tr(Text::LaunchAtLoginReadFailed));
    case Kind::NotEffective:
      return std::string(i18n::tr(Text::LaunchAtLoginNotEffective)) + ": " + std::string(status_text(status));
    case Kind::SetFailed:
      if (reason.empty()) return std::string(i18n::tr(Text::LaunchAtLoginSetFailed));
      return std::string(i18n::tr(Text::LaunchAtLoginSetFailed)) + ": " + autostart::user_reason(reason);
  }
  return {};
}

SettingsState::SettingsState(tovalo_app::settings::SettingsFile record_, std::string data_dir_,
                             hotkey::HotkeySnapshot hotkeys_)
    : hotkeys(std::move(hotkeys_)),
      data_dir(std::move(data_dir_)),
      excluded(engine::config::default_config().excluded),
      record(std::move(record_)) {}

void SettingsState::autostart_loaded(const AutostartResult& result) {
  if (const auto* s = std::get_if<uint8_t>(&result)) {
    page_login_item = *s == 1;
    login_awaiting_approval = *s == 2;
    autostart_error.reset();
    return;
  }
  log_to(Level::Warn, kTarget, "读取开机自启状态失败: {}", std::get<std::string>(result));
  page_login_item.reset();
  login_awaiting_approval = false;
  autostart_error = AutostartError{AutostartError::Kind::ReadFailed};
}

std::pair<bool, bool> SettingsState::apply_autostart_result(bool wanted, const AutostartResult& result) {
  if (const auto* s = std::get_if<uint8_t>(&result)) {
    page_login_item = *s == 1;
    login_awaiting_approval = *s == 2;
    if (wanted && *s != 1 && *s != 2)
      autostart_error = AutostartError{AutostartError::Kind::NotEffective, *s};
    else
      autostart_error.reset();
    return {*s == 1, true};
  }
  log_to(Level::Warn, kTarget, "开机自启设置失败: {}", std::get<std::string>(result));
  login_awaiting_approval = false;
  autostart_error = AutostartError{AutostartError::Kind::SetFailed, 0, std::get<std::string>(result)};
  return {page_login_item.value_or(false), false};
}

}  // namespace tovalo_app::ui::settings
