// Draws the tray's product icon: a white magnifier on a rounded blue square
// lit from above, 64 × 64 RGBA, written as a PNG. Run by the build; the
// picture is ours and is made only from the shapes below. It reads well on
// light and dark panels alike, since the square carries its own backdrop.
//
//   tray_icon_gen out.png
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/tray/icon_shapes.h"

namespace {

using tovalo_app::tray::box_distance;
using tovalo_app::tray::segment_distance;

constexpr int kSide = 64, kSS = 8;

struct Px {
  double r, g, b, a;
};

Px sample(double x, double y) {
  // The square: corners of radius 14 around a box from 16 to 48, 2 px in.
  if (box_distance(x, y, 16.0, 48.0) > 14.0) return {0, 0, 0, 0};
  const double cx = 26.0, cy = 26.0, ring = 11.5, half = 2.6;
  const double hx = cx + ring * std::sqrt(0.5) + 1.5, hy = hx;
  if (std::abs(std::hypot(x - cx, y - cy) - ring) <= half) return {1, 1, 1, 1};
  if (segment_distance(x, y, hx, hy, 47.0, 47.0) <= 3.2) return {1, 1, 1, 1};
  // Lit from above: lighter at the top, the lens a touch lighter still.
  double t = std::clamp((y - 2.0) / 60.0, 0.0, 1.0);
  Px top{0x52 / 255.0, 0x96 / 255.0, 0xD8 / 255.0, 1}, bottom{0x2C / 255.0, 0x64 / 255.0, 0xA2 / 255.0, 1};
  Px c{top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t, top.b + (bottom.b - top.b) * t, 1};
  if (std::hypot(x - cx, y - cy) < ring - half) {
    c.r += (1 - c.r) * 0.12;
    c.g += (1 - c.g) * 0.12;
    c.b += (1 - c.b) * 0.12;
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tray_icon_gen out.png\n");
    return 2;
  }
  std::vector<uint8_t> img(size_t(kSide) * kSide * 4);
  for (int py = 0; py < kSide; ++py)
    for (int px = 0; px < kSide; ++px) {
      // Average in premultiplied space, so the edge blends toward clear.
      double acc[4] = {0, 0, 0, 0};
      for (int sy = 0; sy < kSS; ++sy)
        for (int sx = 0; sx < kSS; ++sx) {
          Px s = sample(px + (sx + 0.5) / kSS, py + (sy + 0.5) / kSS);
          acc[0] += s.r * s.a;
          acc[1] += s.g * s.a;
          acc[2] += s.b * s.a;
          acc[3] += s.a;
        }
      double a = acc[3] / (kSS * kSS);
      uint8_t* p = &img[(size_t(py) * kSide + px) * 4];
      for (int c = 0; c < 3; ++c) p[c] = a > 0 ? uint8_t(std::lround(std::clamp(acc[c] / acc[3], 0.0, 1.0) * 255)) : 0;
      p[3] = uint8_t(std::lround(a * 255));
    }
  if (!stbi_write_png(argv[1], kSide, kSide, 4, img.data(), kSide * 4)) {
    std::fprintf(stderr, "tray_icon_gen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
