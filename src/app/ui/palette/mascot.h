// The mascot on the palette's top edge: the built-in picture decoded and
// reduced once to a 236 × 200 texture, and its pose for the palette's state
// (droop after no matches, wiggle without an engine, tilt while typing,
// otherwise a gentle bob).
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/session/session.h"
#include "app/ui/host/host.h"
#include "util/error.h"

struct ImDrawList;

namespace tovalo_app::ui::mascot {

inline constexpr int kTexWidth = 236, kTexHeight = 200;
inline constexpr float kBoxWidth = 118, kBoxHeight = 100;

// The PNG built into the program.
std::span<const uint8_t> builtin_png();

struct Image {
  int width = 0, height = 0;
  std::vector<float> rgba;  // premultiplied, 0..1
};

// Decodes a PNG to premultiplied floating-point RGBA.
util::Result<Image> decode_premultiplied(std::span<const uint8_t> png);
// Lanczos (radius 3, support widened by the reduction) vertically, then
// horizontally; values clamped to 0..1. Same size: copied unchanged.
Image resample(const Image& in, int width, int height);
// round(255 × v), still premultiplied.
std::vector<uint8_t> to_bytes(const Image& img);

struct Pose {
  float dy = 0;      // points down
  float angle = 0;   // radians, clockwise on screen
};
Pose pose_for(const session::SessionStatus& status, bool typing, double t);

class Mascot {
 public:
  bool enabled = true;

  // Starts decoding and reducing the picture on a thread of its own, so the
  // first frame that draws it only uploads it. Once is enough; texture()
  // without it decodes on the caller's thread.
  void prepare();
  // Decodes on the first call (or takes what prepare() made); nothing when
  // disabled or after a failure.
  std::optional<void*> texture(host::Context& ctx);
  void draw(host::Context& ctx, ImDrawList* dl, const session::SessionStatus& status, bool typing, float px, float py,
            float width, double t, float pixels_per_point = 1.0f);
  bool failed() const { return failed_; }
  // For tests: decode this picture instead of the built-in one.
  std::span<const uint8_t> png_override;

 private:
  std::optional<void*> texture_;
  bool failed_ = false;
  std::future<util::Result<std::vector<uint8_t>>> prepared_;
};

}  // namespace tovalo_app::ui::mascot
