// The pure parts of the result window's drawing: colours, the column layout
// and its drag rules, and the texts of the size, date and path cells.
#include <time.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "app/logger/logger.h"
#include "app/ui/results/results.h"

namespace tovalo_app::ui::results {
namespace {
constexpr std::string_view kTarget = "tovalo_app::ui::results";
using util::log::Level;
using Bytes = std::array<uint8_t, 4>;

unsigned P(Bytes c) { return palette::premul(c[0], c[1], c[2], c[3]); }

// One decimal, half away from zero; no decimals for a whole number.
std::string one_decimal(double v) {
  double r = std::round(v * 10) / 10;
  if (r == std::floor(r)) return fmt::format("{:.0f}", r);
  return fmt::format("{:.1f}", r);
}

}  // namespace

std::string_view debug_name(ColBoundary b) {
  switch (b) {
    case ColBoundary::NameSize: return "NameSize";
    case ColBoundary::SizeMtime: return "SizeMtime";
    case ColBoundary::MtimePath: return "MtimePath";
  }
  return "?";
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
  c.row_hover = P(palette::scale(sel, 0.5f));
  c.name_text = P(pick({31, 36, 43, 255}, {228, 231, 235, 255}));
  c.secondary_text = P(pick({95, 103, 116, 255}, {139, 146, 154, 255}));
  c.status_fill = P(pick({0, 0, 0, 5}, {10, 10, 10, 10}));
  c.status_text = c.secondary_text;
  c.error_text = P(pick({185, 28, 28, 255}, {248, 113, 113, 255}));
  Bytes badge = pick({30, 19, 1, 31}, {39, 25, 2, 41});
  c.badge_fill = P(badge);
  c.badge_fill_hover = P(palette::scale(badge, 1.5f));
  c.badge_text = P(pick({180, 83, 9, 255}, {240, 179, 87, 255}));
  c.gear_icon = P(pick({75, 85, 99, 255}, {198, 203, 209, 255}));
  c.gear_hover = P(pick({0, 0, 0, 15}, {31, 31, 31, 31}));
  return c;
}

ColumnLayout column_layout(float table_width, std::array<float, 3> wanted) {
  float avail = std::max(table_width - 80, 0.0f);
  float size = std::max(wanted[0], kMinSize), date = std::max(wanted[1], kMinDate), path = std::max(wanted[2], kMinPath);
  float name = avail - (size + date + path);
  if (name < kMinName) {
    float deficit = kMinName - name;
    auto take = [&](float& w, float min) {
      float t = std::min(deficit, std::max(w - min, 0.0f));
      w -= t;
      deficit -= t;
    };
    take(path, kMinPath);
    take(date, kMinDate);
    take(size, kMinSize);
    name = std::max(avail - (size + date + path), kMinName);
  }
  ColumnLayout l;
  l.width = {name, size, date, path};
  l.offset[0] = 16;
  l.offset[1] = l.offset[0] + name + 16;
  l.offset[2] = l.offset[1] + size + 16;
  l.offset[3] = l.offset[2] + date + 16;
  return l;
}

std::array<float, 3> drag_widths(ColBoundary b, std::array<float, 3> start, float delta, float avail) {
  float s0 = std::max(start[0], kMinSize), d0 = std::max(start[1], kMinDate), p0 = std::max(start[2], kMinPath);
  switch (b) {
    case ColBoundary::NameSize: {
      float hi = std::max(std::max(avail - kMinName, kMinSize + kMinDate + kMinPath) - d0 - p0, kMinSize);
      return {std::clamp(s0 - delta, kMinSize, hi), d0, p0};
    }
    case ColBoundary::SizeMtime: {
      float k = std::clamp(delta, kMinSize - s0, d0 - kMinDate);
      return {s0 + k, d0 - k, p0};
    }
    case ColBoundary::MtimePath: {
      float k = std::clamp(delta, kMinDate - d0, p0 - kMinPath);
      return {s0, d0 + k, p0 - k};
    }
  }
  return {s0, d0, p0};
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

std::string abbreviate_home(std::string_view path, std::optional<std::string_view> home) {
  if (!home) return std::string(path);
  std::string_view h = *home;
  while (!h.empty() && h.back() == '/') h.remove_suffix(1);
  if (h.empty()) return std::string(path);
  if (path == h) return "~";
  if (path.size() > h.size() && path.starts_with(h) && path[h.size()] == '/') return "~" + std::string(path.substr(h.size()));
  return std::string(path);
}

std::string mtime_text(std::optional<uint64_t> secs) {
  if (!secs) return {};
  if (*secs == 0) return "—";
  struct tm tm {};
  // A value beyond time_t is a failure as it stands; converting it would
  // wrap it into some other, plausible-looking date.
  bool ok = *secs <= uint64_t(std::numeric_limits<time_t>::max());
  if (ok) {
    time_t t = time_t(*secs);
    ok = localtime_r(&t, &tm) != nullptr;
  }
  if (!ok) {
    // Drawn on every frame of every visible row: one warning per value is
    // enough, and the remembered values are capped.
    static std::mutex mu;
    static std::unordered_set<uint64_t> warned;
    bool first;
    {
      std::lock_guard lock(mu);
      first = warned.size() < 1024 && warned.insert(*secs).second;
    }
    if (first) log_to(Level::Warn, kTarget, "localtime_r 失败(secs={}),显示占位", *secs);
    return "—";
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::string ms_text(double ms) { return one_decimal(ms); }

}  // namespace tovalo_app::ui::results
