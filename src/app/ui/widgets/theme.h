// widgets/ holds what the windows share above the host: light and dark
// and the colour helpers (theme.h), the window look the result window and
// the preview share (window_look.h), the popup menu (popup_menu.h), the
// confirmation alert (confirm_alert.h) and the fitting of a line of text to
// a width (text_fit.h).
//
// Light and dark: the desktop's appearance read on demand, and the follower
// that keeps the windows in step with it (at most every 2 s while frames
// are drawn, at once when a window is shown).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/host/host.h"

namespace tovalo_app::ui::theme {

enum class Theme { Light = 0, Dark = 1 };
std::string_view debug_name(Theme t);

// TVL_APPEARANCE=dark|light decides when set; else the desktop portal's
// colour scheme when it has one (1 dark, 2 light); else GTK's dark
// preference in $XDG_CONFIG_HOME/gtk-3.0/settings.ini, or a GTK_THEME
// ending in ":dark"; else light. Off the main thread: Light, without
// looking. Never waits on the portal, except once, briefly, for its first
// answer; settings.ini is read only when it is a small regular file.
Theme current_theme();

// settings.ini is a few lines; anything larger is not read.
inline constexpr size_t kMaxGtkSettingsBytes = 64 * 1024;

// The decision from the inputs above (empty: not set; portal: nothing when
// it did not answer), for tests.
Theme theme_from(std::string_view appearance, std::string_view gtk_theme, std::string_view settings_ini,
                 std::optional<uint32_t> portal = std::nullopt);

// settings.ini under the configuration folder (XDG_CONFIG_HOME when it is
// absolute, else an absolute HOME's .config), read through the bounded
// regular-file reader: "" when it is missing, not a regular file (a FIFO
// would hang the GUI thread) or too large.
std::string gtk_settings_ini();

void apply(host::Context& ctx, Theme t);

// Premultiplied bytes to ImGui's packed straight-alpha colour.
unsigned premul(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
// Each byte × k, + 0.5, truncated, capped at 255 (premultiplied bytes).
std::array<uint8_t, 4> scale(std::array<uint8_t, 4> c, float k);

struct ThemeFollow {
  std::optional<host::Clock::time_point> last_check;
  std::chrono::milliseconds interval{2000};
  std::optional<Theme> last;
  // Tests replace how the appearance is read.
  Theme (*read)() = current_theme;

  bool maybe_apply(host::Context& ctx, host::Clock::time_point now);
  void check_now_with(host::Context& ctx, Theme t);
};

}  // namespace tovalo_app::ui::theme
