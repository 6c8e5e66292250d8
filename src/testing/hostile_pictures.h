// Picture files that have hung decoders: bytes the tests write themselves.
#pragma once

#include <string>

namespace tvltest {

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
