// The decoding itself, in the helper process only: libjpeg-turbo for JPEG
// (it decodes at a fraction of the size), the stb decoder for the other
// raster formats, librsvg for drawings. Nothing here bounds its own time;
// the application ends the process at the deadline. What a decode may cost
// in pixels and memory is checked here, on the header, before it starts;
// what the header does not tell, the process's limit holds (memory.h).
#include "app/picture_helper/decode.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <jpeglib.h>
#include <jerror.h>

// How far the PNG being decoded may inflate: the size of the image data its
// header gives. The decoder inflates into a buffer of the size a picture of
// that header needs when it is not interlaced, and doubles it for as long as
// the stream goes on, so that a file of 2 MB whose data inflates to
// gigabytes took that much before its rows were found too many. Growing that
// buffer once it holds what the header needs is refused; the decode fails
// there, as one whose data does not match its header.
namespace tovalo_app::picture_helper::png_inflate {
uint64_t g_need = 0;
}  // namespace tovalo_app::picture_helper::png_inflate

// The decoder grows two kinds of buffer: the compressed data it gathers
// (bytes, at most the file's size) and the one its inflater writes to, the
// one buffer of chars; told apart by their type.
static void* stb_grow(void* p, size_t, size_t want) { return std::realloc(p, want); }
static void* stb_grow(char* p, size_t had, size_t want) {
  namespace pi = tovalo_app::picture_helper::png_inflate;
  return had >= pi::g_need ? nullptr : std::realloc(p, want);
}

// A private copy of the decoder with only the formats it decodes here: the
// others (HDR among them, whose run-length reader never ends on a file cut
// after its marker) are not even compiled in. Static, so it stays apart from
// the shared library the rest of the application links for its own
// pictures. Sides are checked against the limits before it is called.
#define STBI_MALLOC(n) std::malloc(n)
#define STBI_FREE(p) std::free(p)
#define STBI_REALLOC_SIZED(p, had, want) stb_grow(p, had, want)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace tovalo_app::picture_helper {
namespace {

using platform::picture::Fault;
using platform::picture::Limits;
using platform::picture::Picture;

uint32_t be32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}
uint32_t le16(std::string_view b, size_t at) { return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8; }
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

struct Size {
  uint64_t w = 0, h = 0;
};

// The size a picture of w × h is shown at in the box: scaled down to fit,
// its shape kept, never enlarged.
Size fitted(Size s, const Bounds& b) {
  if (b.fit_w <= 0 || b.fit_h <= 0 || (s.w <= uint64_t(b.fit_w) && s.h <= uint64_t(b.fit_h))) return s;
  double k = std::min(double(b.fit_w) / double(s.w), double(b.fit_h) / double(s.h));
  return {std::max<uint64_t>(1, uint64_t(std::llround(double(s.w) * k))),
          std::max<uint64_t>(1, uint64_t(std::llround(double(s.h) * k)))};
}

// Whether the limits allow a picture of `source` decoded to `decoded` with
// about `memory` bytes of working memory.
std::optional<Fault> refused(const Limits& l, Size source, Size decoded, uint64_t memory) {
  if (source.w == 0 || source.h == 0) return Fault::Undecodable;
  if (source.w > uint64_t(l.max_side) || source.h > uint64_t(l.max_side)) return Fault::TooLarge;
  if (decoded.w * decoded.h > l.max_pixels) return Fault::TooLarge;
  if (memory > l.max_memory) return Fault::TooLarge;
  return std::nullopt;
}

// Which input pixels an output pixel covers, and how much of each: an
// area average, the filter for scaling down. Weights in 1/65536, summing
// to exactly 65536 for each output pixel.
struct Taps {
  std::vector<int> first, count;
  std::vector<size_t> offset;
  std::vector<uint32_t> weight;
};

Taps area_taps(int in, int out) {
  Taps t;
  const double scale = double(in) / double(out);
  for (int i = 0; i < out; ++i) {
    const double lo = i * scale, hi = std::min(double(in), lo + scale);
    const int a = std::min(in - 1, int(lo)), b = std::max(a + 1, std::min(in, int(std::ceil(hi))));
    t.first.push_back(a);
    t.count.push_back(b - a);
    t.offset.push_back(t.weight.size());
    uint32_t sum = 0;
    for (int j = a; j < b; ++j) {
      double cover = std::max(0.0, std::min(hi, j + 1.0) - std::max(lo, double(j)));
      t.weight.push_back(uint32_t(std::lround(cover / scale * 65536)));
      sum += t.weight.back();
    }
    t.weight.back() += 65536 - sum;
  }
  return t;
}

// RGBA scaled down, in integers, one output row at a time: the input rows
// it covers are summed down first (contiguous, which the compiler
// vectorises), then across. A row of memory beside the two pictures, and
// several times faster than a general resampler, which matters for a
// photograph that was just decoded in a fraction of that time. `n`
// channels are averaged (3: the alpha is set opaque).
template <int n>
std::vector<uint8_t> shrink(const uint8_t* src, int sw, int sh, int dw, int dh) {
  const Taps tx = area_taps(sw, dw), ty = area_taps(sh, dh);
  std::vector<uint8_t> out(size_t(dw) * dh * 4);
  // Summed down in 1/65536, kept in 1/256: at most 255 × 256, so that the
  // sum across, in 1/65536 of that, stays within 32 bits.
  std::vector<uint32_t> down(size_t(sw) * 4);
  for (int y = 0; y < dh; ++y) {
    std::fill(down.begin(), down.end(), 0u);
    const uint32_t* wy = &ty.weight[ty.offset[y]];
    for (int k = 0; k < ty.count[y]; ++k) {
      const uint8_t* __restrict line = src + size_t(ty.first[y] + k) * sw * 4;
      uint32_t* __restrict sum = down.data();
      const uint32_t w = wy[k];
      for (size_t i = 0, m = down.size(); i < m; ++i) sum[i] += w * line[i];
    }
    for (auto& v : down) v >>= 8;
    uint8_t* o = &out[size_t(y) * dw * 4];
    for (int x = 0; x < dw; ++x, o += 4) {
      uint32_t sum[n] = {};
      const uint32_t* w = &tx.weight[tx.offset[x]];
      const uint32_t* p = &down[size_t(tx.first[x]) * 4];
      for (int q = 0; q < tx.count[x]; ++q, p += 4)
        for (int c = 0; c < n; ++c) sum[c] += w[q] * p[c];
      for (int c = 0; c < n; ++c) o[c] = uint8_t((sum[c] + (1u << 23)) >> 24);
      if (n == 3) o[3] = 255;
    }
  }
  return out;
}

// Straight RGBA scaled down; the colours of a picture with clear parts are
// averaged weighted by their alpha (a clear pixel's colour counts for
// nothing).
std::vector<uint8_t> shrink_rgba(std::vector<uint8_t>& px, int sw, int sh, int dw, int dh) {
  bool opaque = true;
  for (size_t i = 3; i < px.size() && opaque; i += 4) opaque = px[i] == 255;
  if (opaque) return shrink<3>(px.data(), sw, sh, dw, dh);
  for (size_t i = 0; i < px.size(); i += 4)
    for (int c = 0; c < 3; ++c) px[i + c] = uint8_t((px[i + c] * px[i + 3] + 127) / 255);
  std::vector<uint8_t> out = shrink<4>(px.data(), sw, sh, dw, dh);
  for (size_t i = 0; i < out.size(); i += 4) {
    unsigned a = out[i + 3];
    for (int c = 0; c < 3; ++c) out[i + c] = a == 0 ? 0 : uint8_t(std::min(255u, (out[i + c] * 255u + a / 2) / a));
  }
  return out;
}

// Straight RGBA scaled down to the fitted size, when it is larger.
void fit(Picture& p, const Bounds& b) {
  Size to = fitted({uint64_t(p.width), uint64_t(p.height)}, b);
  if (to.w == uint64_t(p.width) && to.h == uint64_t(p.height)) return;
  p.rgba = shrink_rgba(p.rgba, p.width, p.height, int(to.w), int(to.h));
  p.width = int(to.w);
  p.height = int(to.h);
}

// ---- JPEG ----

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
// Warnings (corrupt data the decoder goes on over) are not worth a line.
void jpeg_quiet(j_common_ptr) {}
// But a scan whose data ends before its last block is no picture: the
// decoder would go on with grey for every block it lacks, and a header of
// a few hundred bytes with no data behind it would show as a grey picture
// of its size. Other damage it goes on over: bytes between the data and a
// marker, a file that ends without its end marker or before the finer
// scans of a progressive picture (which still shows, coarser).
void jpeg_warned(j_common_ptr c, int level) {
  if (level >= 0) return;
  if (c->err->msg_code == JWRN_HIT_MARKER) jpeg_fail(c);
  ++c->err->num_warnings;
}

// What one JPEG decode needs and gives, kept out of the frame the decoder
// may jump back to.
struct JpegJob {
  const unsigned char* data = nullptr;
  size_t size = 0;
  const Bounds* bounds = nullptr;
  Fault fault = Fault::Undecodable;
  unsigned char* pixels = nullptr;  // malloc'ed, output_width × output_height × 4
  int width = 0, height = 0, source_w = 0, source_h = 0;
};

// The coefficient buffers a decoder keeps for the whole picture when it
// cannot decode in one pass (progressive, or one component per scan): a
// block of 64 two-byte coefficients per 8 × 8 pixels of each component.
uint64_t whole_picture_buffers(const jpeg_decompress_struct& c) {
  if (!c.progressive_mode && c.comps_in_scan >= c.num_components) return 0;
  uint64_t bytes = 0;
  for (int i = 0; i < c.num_components; ++i) {
    const jpeg_component_info& k = c.comp_info[i];
    uint64_t w = (uint64_t(c.image_width) * uint64_t(k.h_samp_factor) + uint64_t(c.max_h_samp_factor) - 1) /
                 uint64_t(std::max(1, c.max_h_samp_factor));
    uint64_t h = (uint64_t(c.image_height) * uint64_t(k.v_samp_factor) + uint64_t(c.max_v_samp_factor) - 1) /
                 uint64_t(std::max(1, c.max_v_samp_factor));
    bytes += ((w + 7) / 8 + 1) * ((h + 7) / 8 + 1) * sizeof(JBLOCK);
  }
  return bytes;
}

// No object with a destructor lives in this frame: the decoder's errors
// jump back into it.
bool run_jpeg(JpegJob& job) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.output_message = jpeg_quiet;
  err.mgr.emit_message = jpeg_warned;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  const Limits& limits = job.bounds->limits;
  // A second bound, the decoder's own: it fails rather than take more.
  cinfo.mem->max_memory_to_use = long(std::min<uint64_t>(limits.max_memory, uint64_t(LONG_MAX)));
  jpeg_mem_src(&cinfo, job.data, static_cast<unsigned long>(job.size));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const Size source{cinfo.image_width, cinfo.image_height};
  job.source_w = int(std::min<uint64_t>(source.w, INT32_MAX));
  job.source_h = int(std::min<uint64_t>(source.h, INT32_MAX));
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  // The smallest scale that still covers the size it is shown at, of 1/8,
  // 1/4, 1/2 and 1: the decoder's fast paths (at 3/8, 5/8, 6/8 or 7/8 it
  // takes longer than at full size). Chosen by the ratio, not by the
  // rounded sizes: those of a small picture round up to its own size at
  // several scales.
  const Size want = fitted(source, *job.bounds);
  if (source.w > 0 && source.h > 0) {
    double ratio = std::max(double(want.w) / double(source.w), double(want.h) / double(source.h));
    unsigned m = 1;
    while (m < 8 && double(m) / 8 < ratio - 1e-9) m *= 2;
    cinfo.scale_num = m;
    cinfo.scale_denom = 8;
  }
  jpeg_calc_output_dimensions(&cinfo);
  const Size decoded{cinfo.output_width, cinfo.output_height};
  const Size shown = fitted(decoded, *job.bounds);
  uint64_t memory = whole_picture_buffers(cinfo) + decoded.w * decoded.h * 4 + shown.w * shown.h * 4;
  if (auto f = refused(limits, source, decoded, memory)) {
    job.fault = *f;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  const size_t stride = size_t(cinfo.output_width) * 4;
  job.pixels = static_cast<unsigned char*>(std::malloc(stride * cinfo.output_height));
  if (!job.pixels) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = job.pixels + stride * cinfo.output_scanline;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
  }
  if (cmyk) {
    // Most CMYK files (those with Adobe's marker) store the inks inverted.
    const bool inverted = cinfo.saw_Adobe_marker;
    for (size_t i = 0; i < stride * cinfo.output_height; i += 4) {
      unsigned char* p = job.pixels + i;
      unsigned k = inverted ? p[3] : 255u - p[3];
      for (int c = 0; c < 3; ++c) p[c] = uint8_t((inverted ? p[c] : 255u - p[c]) * k / 255u);
      p[3] = 255;
    }
  }
  job.width = int(cinfo.output_width);
  job.height = int(cinfo.output_height);
  // Whatever followed the last row (a cut file, trailing bytes) is not read.
  jpeg_destroy_decompress(&cinfo);
  return true;
}

std::expected<Picture, Fault> decode_jpeg(std::string_view bytes, const Bounds& bounds) {
  JpegJob job;
  job.data = reinterpret_cast<const unsigned char*>(bytes.data());
  job.size = bytes.size();
  job.bounds = &bounds;
  bool ok = run_jpeg(job);
  // Freed however this ends, a copy that throws included.
  std::unique_ptr<unsigned char, decltype(&std::free)> pixels(job.pixels, &std::free);
  if (!ok) return std::unexpected(job.fault);
  Picture p;
  p.width = job.width;
  p.height = job.height;
  p.source_width = job.source_w;
  p.source_height = job.source_h;
  p.rgba.assign(pixels.get(), pixels.get() + size_t(job.width) * job.height * 4);
  pixels.reset();
  fit(p, bounds);
  return p;
}

// ---- PNG, GIF, BMP ----

// The picture's size and the decoder's working memory per pixel, from its
// header: the stb decoder decodes at full size, in one buffer for the
// unpacked rows and one for the pixels at the file's depth, then converts
// to 8-bit RGBA; a PNG's compressed data is held whole before it is
// unpacked, so the file's size counts too.
struct Header {
  Size size;
  uint64_t per_pixel = 0;
  uint64_t inflated = 0;  // a PNG: what its image data inflates to
};

// What a PNG's image data inflates to: each row of the picture, or of each
// of the seven passes of an interlaced one, with the byte that names its
// filter.
uint64_t png_inflated_size(uint64_t w, uint64_t h, uint64_t channels, uint64_t depth, bool interlaced) {
  auto rows = [&](uint64_t x, uint64_t y) { return x == 0 || y == 0 ? 0 : ((x * channels * depth + 7) / 8 + 1) * y; };
  if (!interlaced) return rows(w, h);
  static constexpr uint64_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
  static constexpr uint64_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  uint64_t n = 0;
  for (int i = 0; i < 7; ++i) n += rows((w + dx[i] - 1 - x0[i]) / dx[i], (h + dy[i] - 1 - y0[i]) / dy[i]);
  return n;
}

std::optional<Header> stb_header(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) {
    if (b.size() < 33 || b.substr(12, 4) != "IHDR") return std::nullopt;
    uint64_t depth = uint8_t(b[24]), type = uint8_t(b[25]);
    uint64_t channels = type == 0 ? 1 : type == 2 ? 3 : type == 3 ? 1 : type == 4 ? 2 : 4;
    uint64_t sample = depth == 16 ? 2 : 1;
    const Size size{be32(b, 16), be32(b, 20)};
    return Header{size, channels * sample + 4 * sample + 4,
                  png_inflated_size(size.w, size.h, channels, depth, uint8_t(b[28]) != 0)};
  }
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) {
    if (b.size() < 10) return std::nullopt;
    // The frame, the background it is drawn over, and which pixels it set.
    return Header{{le16(b, 6), le16(b, 8)}, 4 + 4 + 1 + 4};
  }
  if (b.starts_with("BM")) {
    if (b.size() < 26) return std::nullopt;
    uint32_t info = le32(b, 14);
    if (info == 12) return Header{{le16(b, 18), le16(b, 20)}, 8};
    int32_t h = int32_t(le32(b, 22));  // negative: rows top to bottom
    return Header{{le32(b, 18), uint64_t(h < 0 ? -int64_t(h) : int64_t(h))}, 8};
  }
  return std::nullopt;
}

std::expected<Picture, Fault> decode_stb(std::string_view bytes, const Bounds& bounds) {
  auto head = stb_header(bytes);
  if (!head) return std::unexpected(Fault::Undecodable);
  const Size shown = fitted(head->size, bounds);
  uint64_t memory = bytes.size() + head->size.w * head->size.h * head->per_pixel + shown.w * shown.h * 4;
  if (auto f = refused(bounds.limits, head->size, head->size, memory)) return std::unexpected(*f);
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = int(std::min<size_t>(bytes.size(), size_t(INT32_MAX)));
  int w = 0, h = 0, n = 0;
  png_inflate::g_need = head->inflated;
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> px(stbi_load_from_memory(data, len, &w, &h, &n, 4),
                                                           &stbi_image_free);
  if (!px) return std::unexpected(Fault::Undecodable);
  Picture p;
  p.width = p.source_width = w;
  p.height = p.source_height = h;
  p.rgba.assign(px.get(), px.get() + size_t(w) * h * 4);
  px.reset();
  fit(p, bounds);
  return p;
}

}  // namespace

std::expected<Picture, Fault> decode_raster(std::string_view bytes, const Bounds& bounds) {
  if (bytes.starts_with("\xFF\xD8\xFF")) return decode_jpeg(bytes, bounds);
  return decode_stb(bytes, bounds);
}

std::expected<Picture, Fault> draw_svg(std::string_view bytes, int box, bool square, const Limits& limits) {
  // Markup is read whole, and what the drawing library builds of it grows
  // with it.
  if (bytes.size() > limits.max_drawing_bytes) return std::unexpected(Fault::TooLarge);
  // Held so that an allocation that throws below (the picture's pixels)
  // leaves nothing behind in a helper that goes on to the next picture.
  struct Unref {
    void operator()(RsvgHandle* h) const { g_object_unref(h); }
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
    void operator()(cairo_t* c) const { cairo_destroy(c); }
  };
  GError* err = nullptr;
  std::unique_ptr<RsvgHandle, Unref> handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &err));
  if (err) g_clear_error(&err);
  if (!handle) return std::unexpected(Fault::Undecodable);
  // Its own shape: the size it gives, else its view box, else a square.
  double iw = 0, ih = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &iw, &ih) || iw <= 0 || ih <= 0) {
    gboolean has_vb = FALSE;
    RsvgRectangle vb{};
    rsvg_handle_get_intrinsic_dimensions(handle.get(), nullptr, nullptr, nullptr, nullptr, &has_vb, &vb);
    if (has_vb && vb.width > 0 && vb.height > 0) iw = vb.width, ih = vb.height;
    else iw = ih = 1;
  }
  double k = box / std::max(iw, ih);
  int cw = square ? box : std::max(1, int(std::lround(iw * k))), ch = square ? box : std::max(1, int(std::lround(ih * k)));
  const Size canvas{uint64_t(cw), uint64_t(ch)};
  if (auto f = refused(limits, canvas, canvas, canvas.w * canvas.h * 8)) return std::unexpected(*f);
  std::unique_ptr<cairo_surface_t, Unref> surf(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cw, ch));
  bool ok = false;
  {
    std::unique_ptr<cairo_t, Unref> cr(cairo_create(surf.get()));
    RsvgRectangle vp{0, 0, double(cw), double(ch)};
    ok = rsvg_handle_render_document(handle.get(), cr.get(), &vp, &err);
    if (err) g_clear_error(&err);
  }
  cairo_surface_flush(surf.get());
  if (!ok || cairo_surface_status(surf.get()) != CAIRO_STATUS_SUCCESS) return std::unexpected(Fault::Undecodable);
  Picture p;
  p.width = p.source_width = cw;
  p.height = p.source_height = ch;
  p.premultiplied = true;
  p.rgba.resize(size_t(cw) * ch * 4);
  const unsigned char* data = cairo_image_surface_get_data(surf.get());
  int stride = cairo_image_surface_get_stride(surf.get());
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      uint32_t v;
      std::memcpy(&v, data + size_t(y) * stride + size_t(x) * 4, 4);  // premultiplied ARGB, native order
      uint8_t* o = &p.rgba[(size_t(y) * cw + x) * 4];
      o[0] = uint8_t(v >> 16), o[1] = uint8_t(v >> 8), o[2] = uint8_t(v), o[3] = uint8_t(v >> 24);
    }
  return p;
}

}  // namespace tovalo_app::picture_helper
