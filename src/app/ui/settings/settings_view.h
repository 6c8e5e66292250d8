// The body of the settings window: five cards in a scroll area, drawn from a
// snapshot of the settings state. The view changes nothing itself; it
// reports what the user did as actions the window's state then carries out.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/hotkey/hotkey_runtime.h"
#include "app/i18n/i18n.h"
#include "app/settings/settings.h"
#include "app/ui/host/host.h"
#include "app/ui/settings/settings_state.h"
#include "app/update/update.h"

namespace tovalo_app::ui::settings_view {

struct VolumesData {
  std::vector<std::string> excluded, mounted;
  std::optional<std::string> error;
  bool loaded = false, auto_ = false, busy = false;
};

struct SettingsData {
  hotkey::HotkeySnapshot hotkeys;
  std::vector<std::string> excluded;
  VolumesData volumes;
  std::optional<std::pair<hotkey::HotkeySlot, std::string>> recording_note;
  std::optional<settings::ExcludeError> exclude_error;
  update::UpdatePhase update_phase;
  bool launch_at_login = false;
  bool login_awaiting_approval = false;
  bool save_failed = false, language_save_failed = false;
  bool exclude_busy = false, exclude_loading = false;
  // A folder chooser (or our own browser) is open for Add Folder.
  bool picking_folder = false;
  bool check_updates = false;
  tovalo_app::settings::FontSize font_size = tovalo_app::settings::FontSize::Standard;
  i18n::LanguageSetting language = i18n::LanguageSetting::System;
  std::optional<hotkey::HotkeySlot> recording;
  std::optional<AboutNote> about_note;
  std::optional<settings::AutostartError> autostart_error;

  // Called under the lock that guards both.
  static SettingsData from_state(const settings::SettingsState& state, const update::UpdateState& update);
};

// What the user did in one frame; the window's state carries each out.
struct SetFontSize { tovalo_app::settings::FontSize size; };
struct SetLanguage { i18n::LanguageSetting setting; };
struct SetLaunchAtLogin { bool on; };
struct StartRecording { hotkey::HotkeySlot slot; };
struct CancelRecording {};
struct CommitHotkey { hotkey::HotkeySlot slot; hotkey::HotkeySpec binding; };
struct ResetHotkey { hotkey::HotkeySlot slot; };
struct SetRecordingNote { hotkey::HotkeySlot slot; std::string text; };
struct AddExcludedFolder {};
struct RemoveExcludedFolder { std::string path; };
struct RestoreDefaultExcludes {};
struct SetAutoCheckUpdates { bool on; };
struct SetAutoIndexVolumes { bool on; };
struct ToggleVolume { std::string name; };
struct CheckForUpdates {};
struct OpenDownloadPage {};

using SettingsAction =
    std::variant<SetFontSize, SetLanguage, SetLaunchAtLogin, StartRecording, CancelRecording, CommitHotkey, ResetHotkey,
                 SetRecordingNote, AddExcludedFolder, RemoveExcludedFolder, RestoreDefaultExcludes, SetAutoCheckUpdates,
                 SetAutoIndexVolumes, ToggleVolume, CheckForUpdates, OpenDownloadPage>;

// Draws everything below the 44-point title bar of the settings viewport
// (ImGui's current context is that viewport's) and returns this frame's
// actions in the order they arose. Key presses and typed text are taken
// out of `frame` while a shortcut field records.
std::vector<SettingsAction> draw_body(host::Frame& frame, const SettingsData& data);

}  // namespace tovalo_app::ui::settings_view
