#include "app/tray/tray_icon.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "app/logger/logger.h"
#include "app/tray/icon_shapes.h"

// The PNG that tray_icon_gen drew, linked in whole.
asm(".section .rodata\n"
    ".global tvl_tray_icon_png\n"
    ".global tvl_tray_icon_png_end\n"
    ".balign 16\n"
    "tvl_tray_icon_png:\n"
    ".incbin \"" TVL_TRAY_ICON_PNG "\"\n"
    "tvl_tray_icon_png_end:\n"
    ".previous\n");
extern "C" const uint8_t tvl_tray_icon_png[];
extern "C" const uint8_t tvl_tray_icon_png_end[];

namespace tovalo_app::tray {
namespace {

constexpr std::string_view kTarget = "tovalo_app::tray";
using util::log::Level;

std::array<uint8_t, 4> sample(double x, double y) {
  if (box_distance(x, y, 14.08, 49.92) > 14.08) return {0, 0, 0, 0};
  if (std::abs(std::hypot(x - 25.6, y - 25.6) - 12.16) <= 2.4) return {255, 255, 255, 255};
  if (segment_distance(x, y, 34.19841845922842, 34.19841845922842, 49.92, 49.92) <= 2.88) return {255, 255, 255, 255};
  return {0x3A, 0x7C, 0xBC, 255};
}

}  // namespace

IconImage placeholder_icon() {
  IconImage img{kIconSide, kIconSide, std::vector<uint8_t>(size_t(kIconSide) * kIconSide * 4)};
  for (int py = 0; py < kIconSide; ++py)
    for (int px = 0; px < kIconSide; ++px) {
      unsigned sum[4] = {0, 0, 0, 0};
      for (double oy : {0.25, 0.75})
        for (double ox : {0.25, 0.75}) {
          auto s = sample(px + ox, py + oy);
          for (int c = 0; c < 4; ++c) sum[c] += s[c];
        }
      uint8_t* p = &img.rgba[(size_t(py) * kIconSide + px) * 4];
      for (int c = 0; c < 4; ++c) p[c] = uint8_t(sum[c] / 4);
    }
  return img;
}

IconImage scaled(const IconImage& img, int side) {
  IconImage out{side, side, std::vector<uint8_t>(size_t(side) * side * 4)};
  if (img.width <= 0 || img.height <= 0 || side <= 0) return out;
  // Area average in premultiplied space, so transparent pixels lend no colour.
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      int x0 = x * img.width / side, x1 = std::max(x0 + 1, (x + 1) * img.width / side);
      int y0 = y * img.height / side, y1 = std::max(y0 + 1, (y + 1) * img.height / side);
      double acc[4] = {0, 0, 0, 0};
      int n = 0;
      for (int sy = y0; sy < y1; ++sy)
        for (int sx = x0; sx < x1; ++sx) {
          const uint8_t* p = &img.rgba[(size_t(sy) * img.width + sx) * 4];
          double a = p[3] / 255.0;
          for (int c = 0; c < 3; ++c) acc[c] += p[c] * a;
          acc[3] += p[3];
          ++n;
        }
      uint8_t* q = &out.rgba[(size_t(y) * side + x) * 4];
      double a = acc[3] / n;
      for (int c = 0; c < 3; ++c) q[c] = a > 0 ? uint8_t(std::clamp(acc[c] / n / (a / 255.0) + 0.5, 0.0, 255.0)) : 0;
      q[3] = uint8_t(a + 0.5);
    }
  return out;
}

std::expected<IconImage, std::string> decode_icon(std::span<const uint8_t> png) {
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &n, 4);
  if (!px) return std::unexpected(std::string(stbi_failure_reason() ? stbi_failure_reason() : "decode failed"));
  IconImage img{w, h, std::vector<uint8_t>(px, px + size_t(w) * h * 4)};
  stbi_image_free(px);
  if (w == kIconSide && h == kIconSide) return img;
  return scaled(img, kIconSide);
}

std::span<const uint8_t> shipped_icon_png() {
  return {tvl_tray_icon_png, size_t(tvl_tray_icon_png_end - tvl_tray_icon_png)};
}

IconImage product_icon() {
  auto img = decode_icon(shipped_icon_png());
  if (img) return std::move(*img);
  log_to(Level::Warn, kTarget, "托盘图标资源解码失败,回落内置占位图标");
  return placeholder_icon();
}

std::vector<uint8_t> to_argb32_be(const IconImage& img) {
  std::vector<uint8_t> out(img.rgba.size());
  for (size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
    out[i] = img.rgba[i + 3];
    out[i + 1] = img.rgba[i];
    out[i + 2] = img.rgba[i + 1];
    out[i + 3] = img.rgba[i + 2];
  }
  return out;
}

}  // namespace tovalo_app::tray
