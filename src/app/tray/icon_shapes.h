// Distances to the shapes the tray icon is drawn from, for the build-time
// generator and for the placeholder drawn when the generated icon cannot
// be read.
#pragma once

#include <algorithm>
#include <cmath>

namespace tovalo_app::tray {

// Distance from (x, y) to the square [lo, hi] × [lo, hi]; 0 inside.
inline double box_distance(double x, double y, double lo, double hi) {
  double dx = std::max({lo - x, 0.0, x - hi}), dy = std::max({lo - y, 0.0, y - hi});
  return std::hypot(dx, dy);
}

// Distance from (x, y) to the segment from (ax, ay) to (bx, by).
inline double segment_distance(double x, double y, double ax, double ay, double bx, double by) {
  double vx = bx - ax, vy = by - ay;
  double t = std::clamp(((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return std::hypot(x - ax - vx * t, y - ay - vy * t);
}

}  // namespace tovalo_app::tray
