// The picture helper's decoders: what the application once ran on a thread
// of its own, now run in a process the application can end (see
// app/platform/picture.h).
#pragma once

#include <expected>
#include <string>

#include "app/platform/picture.h"

namespace tovalo_app::picture_helper {

// A PNG, JPEG, GIF (its first frame) or BMP to straight RGBA.
std::expected<platform::picture::Picture, platform::picture::Fault> decode_raster(const std::string& bytes,
                                                                                  const platform::picture::Limits& limits);
// An SVG document drawn into box × box (premultiplied RGBA), as
// platform::picture::render_svg describes.
std::expected<platform::picture::Picture, platform::picture::Fault> draw_svg(const std::string& bytes, int box, bool square,
                                                                             const platform::picture::Limits& limits);

}  // namespace tovalo_app::picture_helper
