// Narrow stand-ins for the windows and services that later work fills in:
// the full result window's state, the settings window's state, the tray
// and the update check. Each keeps the calls the frame loop and
// the palette make, does nothing visible and says so in the log once.
#pragma once

#include <optional>
#include <string>

#include "app/ui/host.h"

namespace tovalo_app::ui {

namespace results {
struct ResultsState {
  std::string data_dir;
  std::string query;
  bool gaps_open = false;
  bool open_settings_requested = false;
  bool status_due = false, focus_search = false;

  ResultsState(host::ContextPtr ctx, std::string data_dir);
  void tick(host::Clock::time_point now);
  void draw(host::Context& ctx, host::Frame& frame);
  void prepare_open();
  void set_query(std::string q);
};
}  // namespace results

namespace settings {
struct SettingsState {
  bool window_open = false, window_focused = false, closed_this_frame = false, tray_relabel = false;
  bool centred_once = false, exclusions_due = false, volumes_due = false;
};
}  // namespace settings

namespace tray {
struct TrayRuntime {};
// Nothing: the application runs in its no-tray mode.
std::optional<TrayRuntime> install();
}  // namespace tray

}  // namespace tovalo_app::ui
