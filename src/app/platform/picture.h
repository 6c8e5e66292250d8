// Pictures from files the application does not control: preview images and
// icon files. Only the formats the windows draw are decoded (PNG, JPEG, GIF,
// BMP, and SVG through librsvg); the bytes' own signature decides, never the
// name. Decoding runs in a helper process of our own (tovalo_picture, beside
// the executable): each thread that asks for pictures has one, started with
// its first picture and kept for the next, and waits for each answer a
// bounded time. A helper that has not answered by then is killed, so a
// hostile file costs one process for that long and leaves nothing running
// behind it, and the next picture (in a new helper) decodes as if it had
// never been asked for. A helper that died while it waited (the
// out-of-memory killer's choice, say) or no longer answers at all (stopped)
// is replaced before the next picture, which is decoded in the new one; one
// that died on its own is reaped at once, not when its thread asks again.
// What it writes to its standard error goes to the log, escaped and cut.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo_app::platform::picture {

enum class Format { None, Png, Jpeg, Gif, Bmp, Svg };

// The raster format the bytes begin with; None for every other format,
// those a general decoder would also read (Radiance HDR, PSD, PIC, PNM, TGA)
// included. Svg when the bytes look like an SVG document: markup that opens
// an <svg element near its start.
Format sniff(std::string_view bytes);

enum class Fault {
  NotPicture,   // none of the formats above
  TooLarge,     // more than the limits allow: sides, pixels, memory
  Undecodable,  // the decoder refused it
  TimedOut,     // the decoder did not answer in time (and was ended)
  Unavailable,  // no decoder process could be started
};
std::string_view fault_name(Fault f);

// What one picture may cost. All is checked on the picture's header before
// it is decoded, so a picture over a limit costs nothing but the check; the
// file's own size is no limit but for drawings (markup read whole). The
// working memory also limits the helper process itself (with what the
// helper needs of its own), so that a decode that takes more than its
// header said is too large too.
struct Limits {
  uint64_t max_pixels = 4096ull * 4096;  // decoded (a JPEG at its decode scale)
  int max_side = 16384;                  // of the picture itself
  uint64_t max_memory = 512ull << 20;    // the decoder's working memory
  uint64_t max_drawing_bytes = 16ull << 20;
  std::chrono::milliseconds time{10000};
};

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width × height, rows top to bottom
  bool premultiplied = false;
  // The picture's own size, larger than width × height when it was fitted.
  int source_width = 0, source_height = 0;
};

// A box to scale a picture down into (its shape kept, never enlarged);
// 0 × 0 keeps its own size.
struct Fit {
  int w = 0, h = 0;
};

// Decodes a PNG, JPEG, GIF (its first frame) or BMP to straight RGBA.
std::expected<Picture, Fault> decode(std::string bytes, const Limits& limits = {});
// The same from an open regular file, which the helper maps itself (the
// application reads none of it), fitted into `fit`: a JPEG is decoded at
// the fraction of its size that covers the box, at a fraction of the cost.
std::expected<Picture, Fault> decode_file(int fd, const Limits& limits = {}, Fit fit = {});

// Draws an SVG document fitted into a box of box × box pixels, keeping its
// shape. With `square`, the canvas is the whole box and the drawing centred
// in it; else the canvas is the fitted size. Premultiplied RGBA.
std::expected<Picture, Fault> render_svg(std::string bytes, int box, bool square, const Limits& limits = {});
std::expected<Picture, Fault> render_svg_file(int fd, int box, bool square, const Limits& limits = {});

void premultiply(Picture& p);
void unpremultiply(Picture& p);

// Helper processes alive now, process-wide (for tests): one per thread
// that has decoded a picture and not ended since, none for a decode that
// was given up.
int helpers_running();
// The calling thread's helper process, for tests that stop or kill it;
// -1 when it has none.
int helper_pid();

}  // namespace tovalo_app::platform::picture
