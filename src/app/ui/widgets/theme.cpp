#include "app/ui/widgets/theme.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "app/logger/logger.h"
#include "app/platform/appearance_portal.h"
#include "util/fs.h"
#include "util/paths.h"

namespace tovalo_app::ui::theme {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::theme";
// Only the first read waits, and only this long.
constexpr std::chrono::milliseconds kFirstPortalWait{250};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string_view::npos ? "" : std::string(s.substr(a, b - a + 1));
}

std::thread::id main_thread_id() {
  static const std::thread::id id = std::this_thread::get_id();
  return id;
}

[[maybe_unused]] const std::thread::id kFirstCaller = main_thread_id();

}  // namespace

std::string_view debug_name(Theme t) { return t == Theme::Dark ? "Dark" : "Light"; }

Theme theme_from(std::string_view appearance, std::string_view gtk_theme, std::string_view settings_ini,
                 std::optional<uint32_t> portal) {
  std::string a = lower(trim(appearance));
  if (a == "dark") return Theme::Dark;
  if (a == "light") return Theme::Light;
  // 0 is "no preference": the desktop leaves it to the toolkit's settings.
  if (portal == 1u) return Theme::Dark;
  if (portal == 2u) return Theme::Light;
  if (lower(gtk_theme).ends_with(":dark")) return Theme::Dark;
  std::istringstream in{std::string(settings_ini)};
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (trim(line.substr(0, eq)) != "gtk-application-prefer-dark-theme") continue;
    std::string v = lower(trim(line.substr(eq + 1)));
    return (v == "1" || v == "true") ? Theme::Dark : Theme::Light;
  }
  return Theme::Light;
}

std::string gtk_settings_ini() {
  std::string dir;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') dir = x;
  else if (const char* h = std::getenv("HOME"); h && h[0] == '/') dir = util::paths::join(h, ".config");
  if (dir.empty()) return {};
  return util::fs::read_file(util::paths::join(dir, "gtk-3.0/settings.ini"), kMaxGtkSettingsBytes).value_or("");
}

Theme current_theme() {
  // The process's first thread to ask is the GUI thread (the creation step
  // asks first).
  if (std::this_thread::get_id() != main_thread_id()) return Theme::Light;
  const char* appearance = std::getenv("TVL_APPEARANCE");
  if (appearance && *appearance) return theme_from(appearance, "", "");
  const char* gtk = std::getenv("GTK_THEME");
  // The start-up theme waits a moment for the portal's first answer, so
  // that a dark desktop does not open light; later reads take the last
  // answer as it stands.
  auto& portal = platform::appearance::session_watch();
  static bool waited = false;
  if (!waited) {
    waited = true;
    portal.wait_first(kFirstPortalWait);
  }
  auto scheme = portal.color_scheme();
  std::string ini = scheme == 1u || scheme == 2u ? std::string() : gtk_settings_ini();
  return theme_from("", gtk ? gtk : "", ini, scheme);
}

void apply(host::Context& ctx, Theme t) { ctx.set_dark(t == Theme::Dark); }

unsigned premul(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  if (a == 0) return IM_COL32(0, 0, 0, 0);
  auto un = [a](uint8_t c) { return uint8_t(std::min(255, (c * 255 + a / 2) / a)); };
  return IM_COL32(un(r), un(g), un(b), a);
}

std::array<uint8_t, 4> scale(std::array<uint8_t, 4> c, float k) {
  std::array<uint8_t, 4> out;
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(std::min(255.0f, std::floor(c[i] * k + 0.5f)));
  return out;
}

bool ThemeFollow::maybe_apply(host::Context& ctx, host::Clock::time_point now) {
  if (last_check && now - *last_check < interval) return false;
  last_check = now;
  Theme t = read();
  if (last && *last == t) return false;
  last = t;
  apply(ctx, t);
  log_to(util::log::Level::Info, kTarget, "系统外观:{} → 应用对应主题", debug_name(t));
  return true;
}

void ThemeFollow::check_now_with(host::Context& ctx, Theme t) {
  last_check.reset();
  if (last && *last == t) return;
  last = t;
  apply(ctx, t);
  log_to(util::log::Level::Info, kTarget, "系统外观:{} → 应用对应主题", debug_name(t));
}

}  // namespace tovalo_app::ui::theme
