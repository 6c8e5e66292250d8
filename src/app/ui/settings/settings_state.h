// The settings window's state: what it shows, what is in flight with the
// daemon, and the commands it leaves for the frame loop. One instance lives
// in the shared interface record and is read and written under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/hotkey/hotkey_runtime.h"
#include "app/platform/folder_picker.h"
#include "app/settings/settings.h"
#include "util/channel.h"

namespace tovalo_app::ui::settings_view {
// The outcome shown in the About card.
enum class AboutNote { SaveFailed, DownloadPageFailed };
}  // namespace tovalo_app::ui::settings_view

namespace tovalo_app::ui::settings {

class FolderBrowser;

struct ExcludeError {
  // NotUtf8: a chosen folder whose name is not valid UTF-8 was refused
  // (sent as lossy text it would name another path); text_ holds its
  // printable form (escaped, invalid bytes as U+FFFD).
  enum class Kind { Daemon, NoReason, WorkerExited, StartFailed, NotUtf8 };
  Kind kind = Kind::NoReason;
  std::string text_;  // Daemon and NotUtf8 only

  // In the display language of the moment.
  std::string text() const;
  // Daemon("...") / NoReason / WorkerExited / StartFailed / NotUtf8("..."),
  // for log lines.
  std::string debug() const;
  bool operator==(const ExcludeError&) const = default;
};

struct AutostartError {
  enum class Kind { ReadFailed, NotEffective, SetFailed };
  Kind kind = Kind::ReadFailed;
  uint8_t status = 0;  // NotEffective only: the login item's status 0..3
  std::string reason;  // SetFailed only: the error's text, told the user in their words
  std::string text() const;
  bool operator==(const AutostartError&) const = default;
};

struct HotkeyCommand {
  enum class Kind : uint8_t { StartRecording = 0, CancelRecording = 1, Commit = 2, ResetDefault = 3 };
  Kind kind = Kind::CancelRecording;
  hotkey::HotkeySlot slot = hotkey::HotkeySlot::Palette;  // all but CancelRecording
  std::optional<hotkey::HotkeySpec> binding;              // Commit only
  bool operator==(const HotkeyCommand&) const = default;
};

struct ExcludeResult {
  // The daemon's list, sent with every answer of its own, an unsuccessful
  // one included (a change saved whose rescan has not finished is in it);
  // none when no answer came (no engine, a call that failed).
  std::optional<std::vector<std::string>> list;
  std::optional<ExcludeError> error;
};

struct VolumePrefsResult {
  std::vector<std::string> list;
  std::optional<std::string> error;
  bool auto_ = false;
};

struct SettingsState {
  // A receiver whose sender is gone without sending reads as "worker lost".
  std::optional<util::Receiver<ExcludeResult>> exclude_rx;
  std::optional<util::Receiver<VolumePrefsResult>> volumes_rx;
  hotkey::HotkeySnapshot hotkeys;
  std::string data_dir;
  std::vector<std::string> excluded;
  std::vector<std::string> volumes_excluded, volumes_mounted;
  std::optional<std::string> volumes_error;
  bool volumes_loaded = false, volumes_auto = false, volumes_busy = false;
  std::deque<HotkeyCommand> hotkey_commands;
  std::optional<std::pair<hotkey::HotkeySlot, std::string>> recording_note;
  std::optional<ExcludeError> exclude_error;
  tovalo_app::settings::SettingsFile record;
  bool window_open = false;
  bool login_awaiting_approval = false;
  bool save_failed = false, language_save_failed = false;
  bool tray_relabel = false;
  bool exclude_busy = false, exclude_loading = false;
  // The operation in flight is a reset, which the daemon applies to the
  // external-disk choices as well.
  bool exclude_resetting = false;
  bool exclusions_due = false, volumes_due = false;
  bool centred_once = false;
  bool closed_this_frame = false;
  std::optional<bool> page_login_item;
  std::optional<settings_view::AboutNote> about_note;
  std::optional<hotkey::HotkeySlot> recording_slot;
  std::optional<bool> window_focused;
  std::optional<bool> tray_login_item;
  std::optional<AutostartError> autostart_error;
  // The folder chooser of Add Folder while the user is in it (polled each
  // frame; Add Folder is disabled meanwhile), and our own folder browser,
  // which stands in for it in the window where the desktop has none (in use
  // while it is open).
  std::unique_ptr<platform::mac::FolderPick> folder_pick;
  std::shared_ptr<FolderBrowser> folder_browser;

  SettingsState() = default;
  SettingsState(tovalo_app::settings::SettingsFile record, std::string data_dir, hotkey::HotkeySnapshot hotkeys);

  // result: the login item's status (0..3) or an error text.
  using AutostartResult = std::variant<uint8_t, std::string>;
  void autostart_loaded(const AutostartResult& result);
  // Returns (effective, known).
  std::pair<bool, bool> apply_autostart_result(bool wanted, const AutostartResult& result);
};

}  // namespace tovalo_app::ui::settings
