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

ColumnLayout column_layout(float table_width, ColumnWidths wanted) {
  float avail = std::max(table_width - 80, 0.0f);
  ColumnLayout l;
  float others = 0;
  for (size_t i = 1; i < kColumnCount; ++i) {
    l.width[i] = std::max(wanted[i - 1], kColumns[i].min_width);
    others += l.width[i];
  }
  const float first_min = kColumns[0].min_width;
  if (avail - others < first_min) {
    // The first column keeps its minimum: the others give it back, the
    // rightmost first, down to their own minima.
    float deficit = first_min - (avail - others);
    for (size_t i = kColumnCount; i-- > 1;) {
      float t = std::min(deficit, std::max(l.width[i] - kColumns[i].min_width, 0.0f));
      l.width[i] -= t;
      deficit -= t;
    }
    others = 0;
    for (size_t i = 1; i < kColumnCount; ++i) others += l.width[i];
  }
  l.width[0] = std::max(avail - others, first_min);
  l.offset[0] = 16;
  for (size_t i = 1; i < kColumnCount; ++i) l.offset[i] = l.offset[i - 1] + l.width[i - 1] + 16;
  return l;
}

ColumnWidths drag_widths(ColBoundary b, ColumnWidths start, float delta, float avail) {
  // w[i] is column i + 1's width.
  ColumnWidths w;
  auto min_of = [](size_t i) { return kColumns[i + 1].min_width; };
  for (size_t i = 0; i < w.size(); ++i) w[i] = std::max(start[i], min_of(i));
  const size_t n = size_t(b);
  if (n == 0) {
    // Against the first column, which takes what the second gives: the
    // second grows until the first is down to its minimum.
    float mins = 0;
    for (size_t i = 0; i < w.size(); ++i) mins += min_of(i);
    float room = std::max(avail - kColumns[0].min_width, mins);
    for (size_t i = 1; i < w.size(); ++i) room -= w[i];
    w[0] = std::clamp(w[0] - delta, min_of(0), std::max(room, min_of(0)));
  } else {
    // Between two sized columns, which trade width.
    float k = std::clamp(delta, min_of(n - 1) - w[n - 1], w[n] - min_of(n));
    w[n - 1] += k;
    w[n] -= k;
  }
  return w;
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
