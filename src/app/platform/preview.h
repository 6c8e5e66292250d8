// What the preview window shows of one item, worked out off the main thread:
// an image scaled to fit a texture, the beginning of a text, a folder's
// first names, or, for everything else, just its name, size and date.
//
// Nothing here may hang or exhaust memory on a hostile file: only the
// picture formats the window draws are decoded, each in bounded time; an
// image's header is read before it is decoded and one that would cost more
// pixels or memory than the limits is not (a large file is no reason by
// itself); a file is opened non-blocking and read only when it is a regular
// file (a FIFO would block the reader for good), and never past the text
// limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"

namespace tovalo_app::platform::preview {

struct Limits {
  uint64_t max_pixels = 4096ull * 4096;      // decoded
  uint64_t max_memory = 512ull << 20;        // one decode's working memory
  uint64_t max_drawing_bytes = 16ull << 20;  // an SVG's markup, read whole
  size_t text_bytes = 64 * 1024;
  size_t folder_names = 200;
  int texture_side = 2048;  // larger images are scaled down to this
  int svg_side = 1024;      // an SVG is drawn to fit this square
  // A picture's decode is given up after this long ("cannot be decoded").
  std::chrono::milliseconds decode_time{10000};
};

// The room a picture is shown in, in pixels: a picture larger than that is
// decoded to fit it (a JPEG at a fraction of its size, which costs a
// fraction of its full decode). 0 × 0: the texture side.
struct Room {
  int w = 0, h = 0;
};

struct Image {
  int width = 0, height = 0;  // of the file
  int texture_w = 0, texture_h = 0;
  std::vector<uint8_t> rgba;  // texture_w × texture_h, straight alpha
  bool scalable = false;      // drawn from SVG: may be shown larger
};
struct Text {
  std::string text;  // valid UTF-8
  bool truncated = false;
};
struct Folder {
  std::vector<std::string> names;  // raw bytes, sorted
  bool more = false;
};
// Shown as the item's icon with its size and date; `why` says why there is
// nothing more to show.
enum class Why { None, TooLarge, NotRegular, Binary, Unreadable, BadImage };
struct Summary {
  Why why = Why::None;
};

struct Content {
  std::string path;
  bool is_dir = false;
  std::optional<uint64_t> size;
  std::optional<int64_t> mtime;
  std::variant<Image, Text, Folder, Summary> body;
};

// The item's preview; an error only when it cannot be looked at at all (it
// is gone).
util::Result<Content> decode(const std::string& path, const Limits& limits = {}, Room room = {});

}  // namespace tovalo_app::platform::preview
