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

}  // namespace tvltest
