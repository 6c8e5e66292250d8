// What the application and its picture helper (tovalo_picture) say to each
// other over the socket that is the helper's standard input and output. All
// in the machine's order: both ends are built together.
//
// A request is one Request record sent with the file to decode as an open
// descriptor beside it (SCM_RIGHTS): a regular file, or a memory file
// holding bytes the application read itself. The helper answers at once
// with kAck, before it looks at the file, so that a helper that has stopped
// answering is told apart from a decode that takes its time; then, when
// done, one Answer record and, when it succeeded, width × height × 4 bytes
// of pixels. The helper ends when the application closes its side.
#pragma once

#include <cstdint>

namespace tovalo_app::picture_helper::wire {

enum Kind : uint32_t { kRaster = 1, kDrawing = 2 };

struct Request {
  uint32_t kind = 0;
  uint32_t box = 0;     // a drawing's square
  uint32_t square = 0;  // a drawing: 1 to centre it on the whole square
  uint32_t max_side = 0;
  uint32_t fit_w = 0, fit_h = 0;  // a raster: scaled down to fit, 0 for its own size
  uint64_t max_pixels = 0;        // decoded
  uint64_t max_memory = 0;        // the decode's working memory
  uint64_t max_drawing_bytes = 0;
};

inline constexpr uint32_t kAck = 0x41434b31;

struct Answer {
  uint32_t fault = 0;  // 0, or the picture::Fault's number plus one
  uint32_t width = 0, height = 0;
  uint32_t premultiplied = 0;
  uint32_t source_w = 0, source_h = 0;  // the picture's own size
  // 1: the helper ends after this answer (a library ended it as it
  // decoded), and the next picture needs another.
  uint32_t ending = 0;
};

}  // namespace tovalo_app::picture_helper::wire
