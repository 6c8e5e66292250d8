// Light and dark: the desktop's appearance read on demand, and the follower
// that keeps the windows in step with it (at most every 2 s while frames
// are drawn, at once when a window is shown).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/host.h"

namespace tovalo_app::ui::theme {

enum class Theme { Light = 0, Dark = 1 };
std::string_view debug_name(Theme t);

// TVL_APPEARANCE=dark|light decides when set; else GTK's dark preference in
// $XDG_CONFIG_HOME/gtk-3.0/settings.ini, or a GTK_THEME ending in ":dark";
// else light. Off the main thread: Light, without looking.
Theme current_theme();

// The decision from the inputs above (empty: not set), for tests.
Theme theme_from(std::string_view appearance, std::string_view gtk_theme, std::string_view settings_ini);

void apply(host::Context& ctx, Theme t);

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
