// The tray icon's pixels: the product icon drawn by tray_icon_gen at build
// time and linked in as a PNG, and the placeholder drawn in code when that
// cannot be decoded. Both 64 × 64, 8-bit RGBA (straight alpha), rows top to
// bottom.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tovalo_app::tray {

inline constexpr int kIconSide = 64;

struct IconImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// A magnifier on a rounded blue square, four samples a pixel.
IconImage placeholder_icon();

// The PNG decoded and brought to 64 × 64; the error text when it cannot be.
std::expected<IconImage, std::string> decode_icon(std::span<const uint8_t> png);

// The PNG linked into the program.
std::span<const uint8_t> shipped_icon_png();

// The icon, or the placeholder after a warning.
IconImage product_icon();

// ARGB32 in network byte order, as a StatusNotifierItem pixmap carries it.
std::vector<uint8_t> to_argb32_be(const IconImage& img);

// The image resampled to side × side (area average), for a panel that
// gives the icon a smaller window.
IconImage scaled(const IconImage& img, int side);

}  // namespace tovalo_app::tray
