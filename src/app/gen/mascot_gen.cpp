// Draws the palette's mascot: a round little owl-like creature holding a
// magnifying glass, 901 × 762 RGBA, written as a PNG. Run by the build; the
// picture is ours and is made only from the shapes below.
//
//   mascot_gen out.png
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int W = 901, H = 762, SS = 4;

struct RGBA {
  float r, g, b, a;
};

// Signed distances, negative inside.
float ellipse(float x, float y, float cx, float cy, float rx, float ry) {
  float dx = (x - cx) / rx, dy = (y - cy) / ry;
  float k = std::sqrt(dx * dx + dy * dy);
  return (k - 1.0f) * std::min(rx, ry);
}
float circle(float x, float y, float cx, float cy, float r) { return std::hypot(x - cx, y - cy) - r; }
float segment(float x, float y, float ax, float ay, float bx, float by, float r) {
  float px = x - ax, py = y - ay, vx = bx - ax, vy = by - ay;
  float t = std::clamp((px * vx + py * vy) / (vx * vx + vy * vy), 0.0f, 1.0f);
  return std::hypot(px - vx * t, py - vy * t) - r;
}
float triangle(float x, float y, float ax, float ay, float bx, float by, float cx, float cy) {
  auto edge = [&](float x0, float y0, float x1, float y1) {
    float ex = x1 - x0, ey = y1 - y0;
    return ((x - x0) * ey - (y - y0) * ex) / std::hypot(ex, ey);
  };
  float d = std::max({edge(ax, ay, bx, by), edge(bx, by, cx, cy), edge(cx, cy, ax, ay)});
  return d;
}

RGBA over(RGBA top, RGBA bottom) {
  float a = top.a + bottom.a * (1 - top.a);
  if (a <= 0) return {0, 0, 0, 0};
  auto mix = [&](float t, float b) { return (t * top.a + b * bottom.a * (1 - top.a)) / a; };
  return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), a};
}

RGBA rgb(int r, int g, int b, float a = 1) { return {r / 255.f, g / 255.f, b / 255.f, a}; }

// One sample of the picture.
RGBA sample(float x, float y) {
  RGBA c{0, 0, 0, 0};
  auto paint = [&](float d, RGBA col) {
    if (d < 0) c = over(col, c);
  };
  // Soft shadow under the feet.
  float sh = ellipse(x, y, 430, 715, 250, 30);
  if (sh < 0) c = over(rgb(0, 0, 0, 0.18f * std::min(1.0f, -sh / 25)), c);
  // Ears.
  paint(triangle(x, y, 250, 250, 300, 95, 380, 200), rgb(44, 112, 160));
  paint(triangle(x, y, 480, 200, 560, 95, 610, 250), rgb(44, 112, 160));
  // Body, shaded from top-left.
  float body = ellipse(x, y, 430, 420, 265, 290);
  if (body < 0) {
    float t = std::clamp((x - 200 + y - 150) / 900.0f, 0.0f, 1.0f);
    c = over(RGBA{(86 - 40 * t) / 255.f, (170 - 55 * t) / 255.f, (220 - 45 * t) / 255.f, 1}, c);
  }
  // Wings.
  paint(ellipse(x, y, 190, 470, 60, 130), rgb(50, 122, 172));
  paint(ellipse(x, y, 670, 470, 60, 130), rgb(50, 122, 172));
  // Belly with a few feather marks.
  paint(ellipse(x, y, 430, 520, 165, 165), rgb(236, 246, 250));
  for (int i = 0; i < 3; ++i) {
    float fx = 370 + i * 60.0f;
    float arc = std::abs(circle(x, y, fx, 520, 22)) - 4;
    if (arc < 0 && y > 520) c = over(rgb(190, 214, 228), c);
  }
  // Eyes: white, iris, pupil, highlight.
  for (float ex : {345.0f, 515.0f}) {
    paint(circle(x, y, ex, 330, 78), rgb(255, 255, 255));
    paint(circle(x, y, ex + 8, 338, 44), rgb(40, 52, 70));
    paint(circle(x, y, ex + 20, 320, 15), rgb(255, 255, 255));
    paint(circle(x, y, ex - 5, 358, 7), rgb(255, 255, 255, 0.8f));
  }
  // Beak.
  paint(triangle(x, y, 405, 395, 455, 395, 430, 440), rgb(247, 178, 64));
  // Cheeks.
  paint(ellipse(x, y, 260, 410, 30, 18), rgb(246, 150, 160, 0.55f));
  paint(ellipse(x, y, 600, 410, 30, 18), rgb(246, 150, 160, 0.55f));
  // Feet.
  paint(ellipse(x, y, 360, 705, 45, 20), rgb(247, 178, 64));
  paint(ellipse(x, y, 500, 705, 45, 20), rgb(247, 178, 64));
  // Magnifying glass held by the right wing: handle, rim, lens.
  paint(segment(x, y, 790, 620, 720, 520, 16), rgb(120, 78, 48));
  float lens = circle(x, y, 700, 480, 85);
  if (lens < 0) c = over(rgb(200, 235, 255, 0.45f), c);
  paint(std::abs(lens) - 12, rgb(70, 80, 96));
  paint(circle(x, y, 670, 450, 16), rgb(255, 255, 255, 0.7f));
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mascot_gen out.png\n");
    return 2;
  }
  std::vector<uint8_t> px(size_t(W) * H * 4);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      float r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < SS; ++sy)
        for (int sx = 0; sx < SS; ++sx) {
          RGBA s = sample(x + (sx + 0.5f) / SS, y + (sy + 0.5f) / SS);
          r += s.r * s.a, g += s.g * s.a, b += s.b * s.a, a += s.a;
        }
      float n = SS * SS;
      uint8_t* p = &px[(size_t(y) * W + x) * 4];
      float alpha = a / n;
      // Straight alpha in the file, as PNG wants it.
      auto ch = [&](float v) { return uint8_t(std::lround(std::clamp(alpha > 0 ? v / a : 0.0f, 0.0f, 1.0f) * 255)); };
      p[0] = ch(r), p[1] = ch(g), p[2] = ch(b);
      p[3] = uint8_t(std::lround(std::clamp(alpha, 0.0f, 1.0f) * 255));
    }
  if (!stbi_write_png(argv[1], W, H, 4, px.data(), W * 4)) {
    std::fprintf(stderr, "mascot_gen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
