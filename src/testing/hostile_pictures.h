// Picture files that have hung decoders or taken far more memory than their
// header said: bytes the tests write themselves.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace tvltest {

namespace hostile_detail {

inline void be32(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b += char((v >> s) & 0xff);
}

inline void png_chunk(std::string& out, const char* type, const std::string& data) {
  be32(out, uint32_t(data.size()));
  std::string body = type + data;
  out += body;
  be32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// `n` zero bytes deflated (raw, no zlib header) from the stream's state,
// ended with `flush`.
inline std::string deflate_zeros(z_stream& z, size_t n, int flush) {
  static const std::string zeros(1 << 20, '\0');
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = uInt(n);
  char buf[64 * 1024];
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    deflate(&z, flush);
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0 || z.avail_in > 0);
  return out;
}

}  // namespace hostile_detail

// What a PNG's image data inflates to: each row of the picture, or of each
// of the seven passes of an interlaced one, with its filter byte.
inline uint64_t png_data_size(uint64_t w, uint64_t h, uint64_t channels, bool interlaced) {
  auto rows = [&](uint64_t x, uint64_t y) { return x == 0 || y == 0 ? 0 : (x * channels + 1) * y; };
  if (!interlaced) return rows(w, h);
  const uint64_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
  const uint64_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  uint64_t n = 0;
  for (int i = 0; i < 7; ++i) n += rows((w + dx[i] - 1 - x0[i]) / dx[i], (h + dy[i] - 1 - y0[i]) / dy[i]);
  return n;
}

// An 8-bit PNG of w × h, grey (colour type 0) or RGBA (6), every pixel 0,
// whose image data is what its header needs and `extra` zero bytes more,
// deflated at the highest level. Made of one deflated MiB repeated (after a
// full flush each MiB deflates alike), so that data inflating to gigabytes
// from a file of two megabytes is written in milliseconds.
inline std::string zero_png(uint32_t w, uint32_t h, uint8_t color_type, bool interlaced = false, uint64_t extra = 0) {
  using namespace hostile_detail;
  const uint64_t inflated = png_data_size(w, h, color_type == 6 ? 4 : 1, interlaced) + extra;
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string data("\x78\xDA", 2);
  constexpr uint64_t kPiece = 1 << 20;
  const uint64_t pieces = inflated / kPiece;
  if (pieces > 0) data += deflate_zeros(z, kPiece, Z_FULL_FLUSH);
  if (pieces > 1) {
    const std::string again = deflate_zeros(z, kPiece, Z_FULL_FLUSH);
    for (uint64_t i = 1; i < pieces; ++i) data += again;
  }
  data += deflate_zeros(z, size_t(inflated % kPiece), Z_FINISH);
  deflateEnd(&z);
  // The checksum of n zero bytes: 1, and n in its upper half.
  be32(data, uint32_t((inflated % 65521) << 16 | 1));
  std::string out("\x89PNG\r\n\x1a\n", 8), ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += char(8), ihdr += char(color_type), ihdr += '\0', ihdr += '\0', ihdr += char(interlaced ? 1 : 0);
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", data);
  png_chunk(out, "IEND", "");
  return out;
}

// A 64 × 64 grey PNG of 2 MB whose image data inflates to 2,100 MiB.
inline std::string png_inflating_far_past_its_rows() { return zero_png(64, 64, 0, false, (2100ull << 20) - 64 * 65); }

inline std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= uint32_t(uint8_t(in[i + 2]));
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += i + 1 < in.size() ? abc[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? abc[v & 63] : '=';
  }
  return out;
}

// A drawing of 64 × 64 whose one element is a picture of side × side
// embedded in it (a data: URI): 332 KB for a side of 16000, whose decode
// takes a gigabyte, and its drawing another.
inline std::string svg_embedding_png(uint32_t side) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"64\" "
         "height=\"64\"><image width=\"64\" height=\"64\" xlink:href=\"data:image/png;base64," +
         base64(zero_png(side, side, 0)) + "\"/></svg>";
}

// A drawing whose filter keeps `n` results the size of its region (the
// canvas) alive until it merges them all: n canvases at once, from a few
// hundred bytes.
inline std::string svg_keeping_filter_results(int n) {
  std::string floods, merge;
  for (int i = 0; i < n; ++i) {
    floods += "<feFlood flood-color=\"#" + std::string(i % 2 ? "ff0000" : "0000ff") + "\" flood-opacity=\"0.5\" result=\"r" +
              std::to_string(i) + "\"/>";
    merge += "<feMergeNode in=\"r" + std::to_string(i) + "\"/>";
  }
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\" height=\"9\"><filter id=\"f\" x=\"0\" y=\"0\" width=\"1\" "
         "height=\"1\">" +
         floods + "<feMerge>" + merge + "</feMerge></filter><rect width=\"9\" height=\"9\" filter=\"url(#f)\"/></svg>";
}

// A grey baseline JPEG of w × h in one component, every block of it flat
// (two bits: no change of its level, no detail); its Huffman tables have a
// code of one bit each. With `scan` false, the file ends after the scan's
// header, with none of its data: a header of 138 bytes that a decoder
// going on over missing data takes for a grey picture of its size.
inline std::string flat_jpeg(uint16_t w, uint16_t h, bool scan = true) {
  auto u16 = [](std::string& b, unsigned v) { b += char(v >> 8), b += char(v & 0xff); };
  std::string b("\xFF\xD8", 2);
  b += "\xFF\xDB", u16(b, 67), b += '\0', b += std::string(64, '\x01');  // quantisation table 0
  b += "\xFF\xC0", u16(b, 11), b += '\x08', u16(b, h), u16(b, w);
  b += '\x01', b += '\x01', b += '\x11', b += '\0';  // one component, 1 × 1, table 0
  for (char table : {'\x00', '\x10'}) {                 // DC 0 and AC 0: the one code 0, of one bit
    b += "\xFF\xC4", u16(b, 2 + 1 + 16 + 1), b += table, b += '\x01', b += std::string(15, '\0'), b += '\0';
  }
  b += "\xFF\xDA", u16(b, 8), b += '\x01', b += '\x01', b += '\0', b += '\0', b += '\x3F', b += '\0';
  if (!scan) return b;
  const uint64_t blocks = uint64_t((w + 7) / 8) * ((h + 7) / 8);
  b += std::string(size_t((blocks * 2 + 7) / 8), '\0');
  b += "\xFF\xD9";
  return b;
}

// A Radiance HDR header and a scanline cut right after its run-length
// marker: a reader that does not check for the end of the data goes round
// for ever. 50 bytes; named x.png it still is no PNG.
inline std::string cut_rle_hdr() {
  return std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8 +X 16\n") + std::string("\x02\x02\x00\x10", 4);
}

// An SVG of a few hundred bytes whose filter chain keeps librsvg busy for
// far longer than any deadline (eight morphology passes of a radius larger
// than the canvas: some seconds each on a 1024-pixel canvas).
inline std::string heavy_filter_svg() {
  std::string passes;
  for (int i = 0; i < 8; ++i) passes += "<feMorphology radius=\"9999\"/>";
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\" height=\"9\"><filter id=\"f\">" + passes +
         "</filter><rect width=\"9\" height=\"9\" filter=\"url(#f)\"/></svg>";
}

}  // namespace tvltest
