// The picture helper's decoders: what the application once ran on a thread
// of its own, now run in a process the application can end (see
// app/platform/picture.h).
#pragma once

#include <expected>
#include <string_view>

#include "app/platform/picture.h"

namespace tovalo_app::picture_helper {

// What a decode may cost, checked on the picture's own header before any
// pixel is decoded: its sides, the pixels it decodes to, and an estimate of
// the decoder's working memory (its buffers for those pixels, and the
// compressed data it holds).
struct Bounds {
  platform::picture::Limits limits;
  // Scaled down to fit fit_w × fit_h, never up; 0 keeps the picture's size.
  // A JPEG is decoded at the smallest of its decoder's scales (1/8, 1/4,
  // 1/2, 1) that still covers the fitted size, so a photograph shown small
  // costs a fraction of its full decode.
  int fit_w = 0, fit_h = 0;
};

// A PNG, JPEG, GIF (its first frame) or BMP to straight RGBA.
std::expected<platform::picture::Picture, platform::picture::Fault> decode_raster(std::string_view bytes, const Bounds& bounds);
// An SVG document drawn into box × box (premultiplied RGBA), as
// platform::picture::render_svg describes.
std::expected<platform::picture::Picture, platform::picture::Fault> draw_svg(std::string_view bytes, int box, bool square,
                                                                             const platform::picture::Limits& limits);

}  // namespace tovalo_app::picture_helper
