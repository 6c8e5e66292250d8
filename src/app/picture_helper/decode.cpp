// The decoding itself, in the helper process only: the stb decoder for the
// raster formats and librsvg for drawings. Nothing here bounds its own time;
// the application ends the process at the deadline.
#include "app/picture_helper/decode.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>

// A private copy of the decoder with only the formats the windows draw: the
// others (HDR among them, whose run-length reader never ends on a file cut
// after its marker) are not even compiled in. Static, so it stays apart from
// the shared library the rest of the application links for its own
// pictures.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_MAX_DIMENSIONS 16384
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace tovalo_app::picture_helper {
namespace {

using platform::picture::Fault;
using platform::picture::Limits;
using platform::picture::Picture;

bool within(const Limits& l, double w, double h) {
  return w > 0 && h > 0 && w <= l.max_side && h <= l.max_side && w * h <= double(l.max_pixels);
}

}  // namespace

std::expected<Picture, Fault> decode_raster(const std::string& bytes, const Limits& limits) {
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = int(std::min<size_t>(bytes.size(), size_t(INT32_MAX)));
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &n)) return std::unexpected(Fault::Undecodable);
  if (!within(limits, w, h)) return std::unexpected(Fault::TooLarge);
  stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &n, 4);
  if (!px) return std::unexpected(Fault::Undecodable);
  Picture p;
  p.width = w;
  p.height = h;
  p.rgba.assign(px, px + size_t(w) * h * 4);
  stbi_image_free(px);
  return p;
}

std::expected<Picture, Fault> draw_svg(const std::string& bytes, int box, bool square, const Limits& limits) {
  GError* err = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &err);
  if (!handle) {
    if (err) g_error_free(err);
    return std::unexpected(Fault::Undecodable);
  }
  // Its own shape: the size it gives, else its view box, else a square.
  double iw = 0, ih = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &iw, &ih) || iw <= 0 || ih <= 0) {
    gboolean has_vb = FALSE;
    RsvgRectangle vb{};
    rsvg_handle_get_intrinsic_dimensions(handle, nullptr, nullptr, nullptr, nullptr, &has_vb, &vb);
    if (has_vb && vb.width > 0 && vb.height > 0) iw = vb.width, ih = vb.height;
    else iw = ih = 1;
  }
  double k = box / std::max(iw, ih);
  int cw = square ? box : std::max(1, int(std::lround(iw * k))), ch = square ? box : std::max(1, int(std::lround(ih * k)));
  if (!within(limits, cw, ch)) {
    g_object_unref(handle);
    return std::unexpected(Fault::TooLarge);
  }
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cw, ch);
  cairo_t* cr = cairo_create(surf);
  RsvgRectangle vp{0, 0, double(cw), double(ch)};
  bool ok = rsvg_handle_render_document(handle, cr, &vp, &err);
  if (err) g_error_free(err);
  cairo_destroy(cr);
  cairo_surface_flush(surf);
  std::expected<Picture, Fault> out = std::unexpected(Fault::Undecodable);
  if (ok && cairo_surface_status(surf) == CAIRO_STATUS_SUCCESS) {
    Picture p;
    p.width = cw;
    p.height = ch;
    p.premultiplied = true;
    p.rgba.resize(size_t(cw) * ch * 4);
    const unsigned char* data = cairo_image_surface_get_data(surf);
    int stride = cairo_image_surface_get_stride(surf);
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < cw; ++x) {
        uint32_t v;
        std::memcpy(&v, data + size_t(y) * stride + size_t(x) * 4, 4);  // premultiplied ARGB, native order
        uint8_t* o = &p.rgba[(size_t(y) * cw + x) * 4];
        o[0] = uint8_t(v >> 16), o[1] = uint8_t(v >> 8), o[2] = uint8_t(v), o[3] = uint8_t(v >> 24);
      }
    out = std::move(p);
  }
  cairo_surface_destroy(surf);
  g_object_unref(handle);
  return out;
}

}  // namespace tovalo_app::picture_helper
