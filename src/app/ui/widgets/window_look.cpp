#include "app/ui/widgets/window_look.h"

#include <array>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "app/ui/widgets/theme.h"

namespace tovalo_app::ui::look {
namespace {
using Bytes = std::array<uint8_t, 4>;

unsigned P(Bytes c) { return theme::premul(c[0], c[1], c[2], c[3]); }

}  // namespace

std::string one_decimal(double v) {
  double r = std::round(v * 10) / 10;
  if (r == std::floor(r)) return fmt::format("{:.0f}", r);
  return fmt::format("{:.1f}", r);
}

ResultsColors colors(bool dark) {
  auto pick = [dark](Bytes light, Bytes dk) { return dark ? dk : light; };
  ResultsColors c{};
  c.window_fill = P(pick({255, 255, 255, 255}, {26, 29, 34, 255}));
  c.window_edge = P(pick({2, 3, 5, 31}, {31, 31, 31, 31}));
  c.divider = P(pick({0, 0, 0, 18}, {20, 20, 20, 20}));
  c.search_fill = P(pick({0, 0, 0, 10}, {20, 20, 20, 20}));
  c.search_icon = P(pick({107, 114, 128, 255}, {139, 146, 154, 255}));
  c.placeholder = c.search_icon;
  c.input_text = P(pick({26, 29, 34, 255}, {242, 244, 247, 255}));
  c.header_text = P(pick({107, 114, 128, 255}, {139, 146, 154, 255}));
  c.sort_arrow = P(pick({75, 85, 99, 255}, {198, 203, 209, 255}));
  Bytes sel = pick({11, 13, 26, 31}, {31, 31, 31, 31});
  c.row_selected = P(sel);
  c.row_hover = P(theme::scale(sel, 0.5f));
  c.name_text = P(pick({31, 36, 43, 255}, {228, 231, 235, 255}));
  c.secondary_text = P(pick({95, 103, 116, 255}, {139, 146, 154, 255}));
  c.status_fill = P(pick({0, 0, 0, 5}, {10, 10, 10, 10}));
  c.status_text = c.secondary_text;
  c.error_text = P(pick({185, 28, 28, 255}, {248, 113, 113, 255}));
  Bytes badge = pick({30, 19, 1, 31}, {39, 25, 2, 41});
  c.badge_fill = P(badge);
  c.badge_fill_hover = P(theme::scale(badge, 1.5f));
  c.badge_text = P(pick({180, 83, 9, 255}, {240, 179, 87, 255}));
  c.gear_icon = P(pick({75, 85, 99, 255}, {198, 203, 209, 255}));
  c.gear_hover = P(pick({0, 0, 0, 15}, {31, 31, 31, 31}));
  return c;
}

std::string size_text(const protocol::HitEntry& hit) {
  if (hit.is_dir) return "—";
  if (!hit.size) return {};
  uint64_t n = *hit.size;
  if (n < 1024) return fmt::format("{} B", n);
  const char* unit = "KB";
  double div = 1024.0;
  if (n >= (uint64_t(1) << 30)) {
    unit = "GB";
    div = double(uint64_t(1) << 30);
  } else if (n >= (uint64_t(1) << 20)) {
    unit = "MB";
    div = double(uint64_t(1) << 20);
  }
  return one_decimal(double(n) / div) + " " + unit;
}

}  // namespace tovalo_app::ui::look
