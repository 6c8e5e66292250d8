// The pure parts of the result window's drawing: the column layout and its
// drag rules, and the texts of the date and path cells (the colours and the
// size text are the window look's, which the preview shares).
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
}  // namespace

std::string_view debug_name(ColBoundary b) {
  switch (b) {
    case ColBoundary::NameSize: return "NameSize";
    case ColBoundary::SizeMtime: return "SizeMtime";
    case ColBoundary::MtimePath: return "MtimePath";
  }
  return "?";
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

std::string ms_text(double ms) { return look::one_decimal(ms); }

}  // namespace tovalo_app::ui::results
