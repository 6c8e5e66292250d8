// Pictures from files the application does not control: preview images and
// icon files. Only the formats the windows draw are decoded (PNG, JPEG, GIF,
// BMP, and SVG through librsvg); the bytes' own signature decides, never the
// name. Every decode runs on a decoder thread and is waited for a bounded
// time: should a decoder never return on some file, the caller gets an
// answer anyway and the thread is given up.
//
// A given-up thread cannot be stopped from outside. At most kMaxLost of them
// may still be running in the process; past that, decoding is refused until
// one ends, so a file that hangs the decoder costs a bounded number of cores
// however often it is asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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
  TooLarge,     // more pixels or larger sides than the limits allow
  Undecodable,  // the decoder refused it
  TimedOut,     // the decoder did not answer in time
  Unavailable,  // no decoder thread could be had
};
std::string_view fault_name(Fault f);

struct Limits {
  uint64_t max_pixels = 4096ull * 4096;
  int max_side = 16384;
  std::chrono::milliseconds time{10000};
};

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width × height, rows top to bottom
  bool premultiplied = false;
};

// Decodes a PNG, JPEG, GIF (its first frame) or BMP to straight RGBA.
std::expected<Picture, Fault> decode(std::string bytes, const Limits& limits = {});

// Draws an SVG document fitted into a box of box × box pixels, keeping its
// shape. With `square`, the canvas is the whole box and the drawing centred
// in it; else the canvas is the fitted size. Premultiplied RGBA.
std::expected<Picture, Fault> render_svg(std::string bytes, int box, bool square, const Limits& limits = {});

void premultiply(Picture& p);
void unpremultiply(Picture& p);

// Runs jobs one at a time on a thread of its own and waits for each at most
// the time given. Each thread that asks for pictures has one (made on its
// first picture), so a slow decode for one caller never holds up another.
class Runner {
 public:
  static constexpr int kMaxLost = 2;

  explicit Runner(std::string thread_name = "tvl-picture");
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs `job` and waits for it. TimedOut gives its thread up, and the next
  // job gets a new one; Unavailable when kMaxLost given-up threads still run
  // or no thread can be started. The job owns what it touches: a job that
  // was given up may run on after run() returned.
  std::expected<void, Fault> run(std::function<void()> job, std::chrono::milliseconds limit);

  // Given-up threads still running, process-wide.
  static int lost_running();

  // The calling thread's runner.
  static Runner& mine();

  struct Worker;  // with the thread

 private:
  std::string name_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace tovalo_app::platform::picture
