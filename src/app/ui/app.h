// The application object the host drives: its creation step (hotkeys,
// fonts, text scale, theme, the native layer, the shared record), the frame
// logic (second launches, queued hotkey actions, window changes) and the
// frame drawing (close requests, the result window, the palette viewport),
// and the functions that show, hide and switch the windows.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/hotkey/hotkey_runtime.h"
#include "app/settings/settings.h"
#include "app/single_instance/single_instance.h"
#include "app/ui/host.h"
#include "app/ui/palette.h"
#include "app/ui/results/results.h"
#include "app/ui/standins.h"
#include "app/ui/theme.h"

namespace tovalo_app::ui {

inline const host::ViewportId kPaletteViewport = host::viewport_id("palette");
inline const host::ViewportId kSettingsViewport = host::viewport_id("settings");

struct Shared {
  palette::PaletteState palette;
  results::ResultsState results;
  settings::SettingsState settings;
  theme::ThemeFollow theme;
  bool palette_visible = false;
};

using SharedPtr = std::shared_ptr<std::pair<std::mutex, std::optional<Shared>>>;

bool palette_show(const SharedPtr& shared, host::Context& ctx);
bool palette_toggle(const SharedPtr& shared, host::Context& ctx, std::string_view source);
void results_open(const SharedPtr& shared, host::Context& ctx);
void show_root_window(host::Context& ctx);
void draw_palette(host::Frame& frame, const SharedPtr& shared, host::Context& ctx);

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
  void flush_pending_size();

  host::ContextPtr ctx_;
  std::optional<util::Receiver<single_instance::Incoming>> incoming_;
  std::optional<tray::TrayRuntime> tray_;
  hotkey::HotkeyRuntime hotkeys_;
  std::string data_dir_;
  std::optional<host::Clock::time_point> last_size_save_;
  std::optional<std::pair<float, float>> saved_size_, pending_size_;
  SharedPtr shared_;
  uint32_t patch_wait_frames_ = 0;
  bool fonts_logged_ = false, first_frame_done_ = false, visibility_logged_ = false, quitting_ = false;
  bool opaque_ = false;
};

}  // namespace tovalo_app::ui
