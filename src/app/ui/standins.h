// Narrow stand-ins for the windows and services that later work fills in:
// the settings window's state and Quick Look. Each keeps the calls the
// frame loop and the palette make, does nothing visible and says so in the
// log once.
#pragma once

#include <optional>
#include <string>

#include "app/ui/host.h"

namespace tovalo_app::ui {

namespace settings {
struct SettingsState {
  bool window_open = false, window_focused = false, closed_this_frame = false, tray_relabel = false;
  bool centred_once = false, exclusions_due = false, volumes_due = false;
};
}  // namespace settings

namespace quicklook {
void dismiss();
}

}  // namespace tovalo_app::ui
