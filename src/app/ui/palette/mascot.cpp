#include "app/ui/palette/mascot.h"

#include <imgui.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/logger/logger.h"

// The picture is drawn at build time by mascot_gen and linked in whole.
asm(".section .rodata\n"
    ".balign 16\n"
    ".global tvl_mascot_png_start\n"
    "tvl_mascot_png_start:\n"
    ".incbin \"" TVL_MASCOT_PNG "\"\n"
    ".global tvl_mascot_png_end\n"
    "tvl_mascot_png_end:\n"
    ".previous\n");
extern "C" const uint8_t tvl_mascot_png_start[];
extern "C" const uint8_t tvl_mascot_png_end[];

namespace tovalo_app::ui::mascot {
namespace {

constexpr std::string_view kTarget = "tovalo_app::ui::mascot";

double lanczos(double x, double a) {
  if (x == 0) return 1;
  if (std::abs(x) >= a) return 0;
  double px = std::numbers::pi * x;
  return a * std::sin(px) * std::sin(px / a) / (px * px);
}

// Weights of one output position along one axis.
struct Taps {
  int first = 0;
  std::vector<double> w;
};

std::vector<Taps> taps_for(int in, int out) {
  constexpr double a = 3;
  double scale = double(in) / out;
  double support = scale > 1 ? a * scale : a;
  double stretch = scale > 1 ? scale : 1;
  std::vector<Taps> all(static_cast<size_t>(out));
  for (int i = 0; i < out; ++i) {
    double centre = (i + 0.5) * scale - 0.5;
    int lo = int(std::floor(centre - support)) + 1, hi = int(std::ceil(centre + support)) - 1;
    Taps t;
    t.first = std::max(lo, 0);
    double sum = 0;
    for (int j = t.first; j <= std::min(hi, in - 1); ++j) {
      double w = lanczos((j - centre) / stretch, a);
      t.w.push_back(w);
      sum += w;
    }
    if (sum != 0)
      for (double& w : t.w) w /= sum;
    all[size_t(i)] = std::move(t);
  }
  return all;
}

}  // namespace

std::span<const uint8_t> builtin_png() {
  return {tvl_mascot_png_start, size_t(tvl_mascot_png_end - tvl_mascot_png_start)};
}

util::Result<Image> decode_premultiplied(std::span<const uint8_t> png) {
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &n, 4);
  if (!px) return util::fail("PNG 解码失败:{}", stbi_failure_reason() ? stbi_failure_reason() : "未知错误");
  Image img{w, h, std::vector<float>(size_t(w) * h * 4)};
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    float a = px[i * 4 + 3] / 255.0f;
    for (int c = 0; c < 3; ++c) img.rgba[i * 4 + c] = px[i * 4 + c] / 255.0f * a;
    img.rgba[i * 4 + 3] = a;
  }
  stbi_image_free(px);
  return img;
}

Image resample(const Image& in, int width, int height) {
  if (in.width == width && in.height == height) return in;
  // Vertical pass first, then horizontal.
  auto vt = taps_for(in.height, height);
  Image mid{in.width, height, std::vector<float>(size_t(in.width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    const Taps& t = vt[size_t(y)];
    for (int x = 0; x < in.width; ++x)
      for (int c = 0; c < 4; ++c) {
        double s = 0;
        for (size_t k = 0; k < t.w.size(); ++k) s += t.w[k] * in.rgba[(size_t(t.first + int(k)) * in.width + x) * 4 + c];
        mid.rgba[(size_t(y) * in.width + x) * 4 + c] = float(s);
      }
  }
  auto ht = taps_for(in.width, width);
  Image out{width, height, std::vector<float>(size_t(width) * height * 4)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const Taps& t = ht[size_t(x)];
      for (int c = 0; c < 4; ++c) {
        double s = 0;
        for (size_t k = 0; k < t.w.size(); ++k) s += t.w[k] * mid.rgba[(size_t(y) * in.width + t.first + int(k)) * 4 + c];
        out.rgba[(size_t(y) * width + x) * 4 + c] = std::clamp(float(s), 0.0f, 1.0f);
      }
    }
  return out;
}

std::vector<uint8_t> to_bytes(const Image& img) {
  std::vector<uint8_t> out(img.rgba.size());
  for (size_t i = 0; i < img.rgba.size(); ++i) out[i] = uint8_t(std::clamp(std::lround(img.rgba[i] * 255.0f), 0l, 255l));
  return out;
}

Pose pose_for(const session::SessionStatus& status, bool typing, double t) {
  using K = session::SessionStatus::Kind;
  if (status.kind == K::Done) return {4.0f, 0};
  if (status.kind == K::NoEngine)
    return {0, float(3.0 * std::numbers::pi / 180.0 * std::sin(2 * std::numbers::pi * t / 1.6))};
  if (typing) return {0, 0.04363323f};
  return {float(1.5 * std::sin(2 * std::numbers::pi * t / 2.4)), 0};
}

namespace {

// The texture's pixels, straight alpha.
util::Result<std::vector<uint8_t>> texture_bytes(std::span<const uint8_t> png) {
  auto img = decode_premultiplied(png);
  if (!img) return std::unexpected(img.error());
  auto bytes = to_bytes(resample(*img, kTexWidth, kTexHeight));
  // The renderer blends straight alpha: undo the premultiplication once
  // here, after the filtering that needed it.
  for (size_t i = 0; i < bytes.size(); i += 4) {
    int a = bytes[i + 3];
    if (a == 0) continue;
    for (int c = 0; c < 3; ++c) bytes[i + c] = uint8_t(std::min(255, (bytes[i + c] * 255 + a / 2) / a));
  }
  return bytes;
}

}  // namespace

void Mascot::prepare() {
  if (!enabled || texture_ || failed_ || prepared_.valid()) return;
  try {
    prepared_ = std::async(std::launch::async, [png = png_override.empty() ? builtin_png() : png_override]()
                                                   -> util::Result<std::vector<uint8_t>> {
      try {
        return texture_bytes(png);
      } catch (const std::exception& e) {
        return util::fail("吉祥物解码异常:{}", e.what());
      }
    });
  } catch (const std::system_error& e) {
    // No thread to be had: texture() decodes in place.
    log_to(util::log::Level::Warn, kTarget, "吉祥物解码线程启动失败,首帧再解码:{}", e.what());
  }
}

std::optional<void*> Mascot::texture(host::Context& ctx) {
  if (!enabled) return std::nullopt;
  if (texture_) return texture_;
  if (failed_) return std::nullopt;
  auto bytes = prepared_.valid() ? prepared_.get() : texture_bytes(png_override.empty() ? builtin_png() : png_override);
  if (!bytes) {
    failed_ = true;
    log_to(util::log::Level::Warn, kTarget, "吉祥物纹理加载失败（内置 PNG 解码异常）：{}；本会话不绘制",
           bytes.error().to_string());
    return std::nullopt;
  }
  texture_ = ctx.create_texture(bytes->data(), kTexWidth, kTexHeight, "palette-mascot");
  return texture_;
}

void Mascot::draw(host::Context& ctx, ImDrawList* dl, const session::SessionStatus& status, bool typing, float px,
                  float py, float width, double t, float ppp) {
  auto tex = texture(ctx);
  if (!tex) return;
  Pose p = pose_for(status, typing, t);
  auto snap = [&](float v) { return std::round(v * ppp) / ppp; };
  float x0 = snap(px + width - 60 - kBoxWidth), y0 = snap(py - 66 + p.dy);
  // Turned about the middle of the bottom edge.
  float ox = x0 + kBoxWidth / 2, oy = y0 + kBoxHeight;
  float c = std::cos(p.angle), s = std::sin(p.angle);
  auto rot = [&](float x, float y) {
    float dx = x - ox, dy = y - oy;
    return ImVec2(ox + dx * c - dy * s, oy + dx * s + dy * c);
  };
  dl->AddImageQuad(*tex, rot(x0, y0), rot(x0 + kBoxWidth, y0), rot(x0 + kBoxWidth, y0 + kBoxHeight),
                   rot(x0, y0 + kBoxHeight));
}

}  // namespace tovalo_app::ui::mascot
