// The application object the host drives: its creation step (hotkeys,
// fonts, text scale, theme, the native layer, the shared record), the frame
// logic (second launches, queued hotkey actions, window changes) and the
// frame drawing (close requests, the result window, the palette viewport),
// and the functions that show, hide and switch the windows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/hotkey/hotkey_runtime.h"
#include "app/settings/settings.h"
#include "app/tray/tray.h"
#include "app/single_instance/single_instance.h"
#include "app/ui/host/host.h"
#include "app/ui/palette/palette.h"
#include "app/ui/results/results.h"
#include "app/ui/settings/settings_state.h"
#include "app/ui/widgets/popup_menu.h"
#include "app/ui/widgets/theme.h"
#include "app/update/update.h"

namespace tovalo_app::ui {

inline const host::ViewportId kPaletteViewport = host::viewport_id("palette");
inline const host::ViewportId kSettingsViewport = host::viewport_id("settings");

struct Shared {
  palette::PaletteState palette;
  results::ResultsState results;
  settings::SettingsState settings;
  update::UpdateState update;
  theme::ThemeFollow theme;
  bool palette_visible = false;
  // A summons (shortcut, second launch) that came before the palette could
  // be shown: before its window existed or its first full atlas was built.
  bool palette_show_pending = false;
  // The same for the settings window: an opening before the first full
  // atlas would draw its Chinese texts in a font without their glyphs.
  bool settings_open_pending = false;
  // And for the tray's menu: shown before the first full atlas, every
  // character of its labels would draw as the font's "?".
  bool tray_menu_pending = false;
};

using SharedPtr = std::shared_ptr<std::pair<std::mutex, std::optional<Shared>>>;

bool palette_show(const SharedPtr& shared, host::Context& ctx);
// Whether the palette can be shown now; otherwise a summons is held.
bool palette_ready(host::Context& ctx);
// Shows the palette for a held summons once it can be; true when it did.
bool take_pending_show(const SharedPtr& shared, host::Context& ctx);
bool palette_toggle(const SharedPtr& shared, host::Context& ctx, std::string_view source);
void results_open(const SharedPtr& shared, host::Context& ctx);
void show_root_window(host::Context& ctx);
void draw_palette(host::Frame& frame, const SharedPtr& shared, host::Context& ctx);
// The tray's menu as the pop-up shows it: each label as the tray gives it,
// a check item's tick in the pop-up's check column.
std::vector<platform::mac::MenuEntry> tray_menu_entries(const std::vector<tray::MenuItem>& items);
// Shows the settings window (from the gear and the tray); an opening from
// closed reloads what the window shows.
void open_settings(const SharedPtr& shared, const host::ContextPtr& ctx);
// Opens the settings window for a held opening once the fonts are there;
// true when it did.
bool take_pending_settings(const SharedPtr& shared, const host::ContextPtr& ctx);

// Whether the tray's menu must wait for the first full atlas; when so it
// is held (one menu, however often it is asked for meanwhile).
bool hold_tray_menu(const SharedPtr& shared, host::Context& ctx);
// True, once, for a held tray menu when the atlas is there: the caller
// pops it up.
bool take_pending_tray_menu(const SharedPtr& shared, host::Context& ctx);

// Starts one update check unless one runs ("update-check" thread).
void spawn_update_check(const SharedPtr& shared, const host::ContextPtr& ctx);
// The daily check: every `interval` the settings are read again and, while
// they say check_updates, `check` runs. The thread is "update-auto-check";
// the error is the thread start's.
util::Status spawn_auto_check(std::string data_dir, std::function<void()> check,
                              std::chrono::milliseconds interval = std::chrono::hours(24));
// Where the update check looks and whom it trusts: TVL_UPDATE_CA_FILE names
// a certificate bundle to trust instead of the system's (the tests' own).
platform::mac::FetchOptions update_fetch_options();

// The palette viewport's window options.
host::ViewportBuilder palette_builder();

class App : public host::App {
 public:
  struct Startup {
    std::optional<util::Receiver<single_instance::Incoming>> incoming;
    std::optional<single_instance::SingleInstance> guard;
    std::string data_dir;
    tovalo_app::settings::SettingsFile settings;
    // Tests leave the desktop's key grabs alone.
    bool system_hotkeys = true;
    bool tray = true;
  };

  App(host::ContextPtr ctx, Startup startup);
  void logic(host::Context& ctx, host::Frame& frame) override;
  void draw_root(host::Context& ctx, host::Frame& frame) override;
  void on_exit() override;
  std::array<float, 4> clear_color(host::ViewportId id) const override;

  const SharedPtr& shared() const { return shared_; }
  hotkey::HotkeyRuntime& hotkeys() { return hotkeys_; }

 private:
  void persist_window_size(host::Frame& frame);
  void tick_update(host::Context& ctx);
  void install_tray(bool wanted);
  void drain_tray(host::Context& ctx);
  // The settings window's shortcut-recording commands (hotkey_recording.cpp).
  void drain_hotkey_commands(host::Context& ctx);
  void drain_tray_messages(host::Context& ctx, bool& autostart_handled);
  void sync_tray_update(const update::UpdatePhase& phase);
  void sync_tray();
  // The login-item state the settings window chose, onto the tray's tick.
  void sync_tray_login_item(bool autostart_handled);
  void flush_pending_size();
  void install_hotkeys();

  host::ContextPtr ctx_;
  std::optional<util::Receiver<single_instance::Incoming>> incoming_;
  std::optional<tray::TrayRuntime> tray_;
  hotkey::HotkeyRuntime hotkeys_;
  // The bindings to register once the palette is ready, or once
  // kReadyBound has passed since start whatever it still waits for (its
  // window, its fonts); empty after.
  struct PendingHotkeys {
    bool system;
    std::optional<hotkey::HotkeySpec> palette, window;
  };
  std::optional<PendingHotkeys> pending_hotkeys_;
  static constexpr std::chrono::seconds kReadyBound{5};
  host::Clock::time_point started_ = host::Clock::now();
  std::string data_dir_;
  std::optional<host::Clock::time_point> last_size_save_;
  std::optional<std::pair<float, float>> saved_size_, pending_size_;
  SharedPtr shared_;
  uint32_t patch_wait_frames_ = 0;
  bool fonts_logged_ = false, first_frame_done_ = false, visibility_logged_ = false, quitting_ = false;
  bool opaque_ = false;
  // The running update check was asked for from the tray, whose menu has
  // closed since: a failure is told in a desktop notification.
  bool update_from_tray_ = false;
};

}  // namespace tovalo_app::ui
