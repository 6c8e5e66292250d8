// A 3000 × 2000 JPEG on its way to the preview window's texture, the ways
// it is decoded, alternated round by round in one run so that a machine's
// changing load falls on all of them alike:
//
//   full          the helper through the product's call, libjpeg-turbo at
//                 full size, 24 MB back: the library alone, no scaling, the
//                 floor of every decode that reads each pixel
//   room 2048     the product's preview decode for a window 2048 pixels wide
//                 (decoded whole, then scaled down to the texture)
//   room default  the product's preview decode for the window's default
//                 size (760 × 560), the case of a first preview
//
//   preview_picture_bench [--rounds N] [--jpeg FILE]
//
// Times are from the call to the pixels in hand (the file read included);
// the helper is started before the first round. Beside the wall time, the
// processor time of this thread and of the picture helper (from the
// kernel's schedstat, in nanoseconds), which a busy machine inflates far
// less than the wall time.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <stb/stb_image_write.h>

#include "app/platform/picture.h"
#include "app/platform/preview.h"
#include "app/ui/preview/preview_window.h"
#include "util/fs.h"

namespace {

namespace pv = tovalo_app::platform::preview;
namespace pic = tovalo_app::platform::picture;
using Clock = std::chrono::steady_clock;

// Something like a photograph: smooth shapes, fine grain, some edges.
std::string make_jpeg(const std::string& path, int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> grain(-6, 6);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double fx = double(x) / w, fy = double(y) / h;
      double sky = 150 + 80 * std::sin(fx * 3.1 + fy * 1.7), hill = fy > 0.55 + 0.1 * std::sin(fx * 9) ? 1 : 0;
      uint8_t* p = &px[(size_t(y) * w + x) * 3];
      int r = int(hill ? 60 + 40 * fx : sky * 0.6), g = int(hill ? 120 + 30 * std::sin(fx * 40) : sky * 0.8),
          b = int(hill ? 40 : sky);
      p[0] = uint8_t(std::clamp(r + grain(rng), 0, 255));
      p[1] = uint8_t(std::clamp(g + grain(rng), 0, 255));
      p[2] = uint8_t(std::clamp(b + grain(rng), 0, 255));
    }
  if (!stbi_write_jpg(path.c_str(), w, h, 3, px.data(), 90)) return "";
  return path;
}

size_t full(const std::string& path) {
  util::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto p = pic::decode_file(fd.get());
  return p ? p->rgba.size() : 0;
}

// Nanoseconds on a processor, of a task named by its /proc path.
double cpu_ms(const std::string& task) {
  std::ifstream in(task + "/schedstat");
  uint64_t ns = 0;
  in >> ns;
  return double(ns) / 1e6;
}

double cpu_now() {
  double ms = cpu_ms("/proc/self/task/" + std::to_string(::gettid()));
  if (int pid = pic::helper_pid(); pid > 0) ms += cpu_ms("/proc/" + std::to_string(pid));
  return ms;
}

size_t in_room(const std::string& path, pv::Room room) {
  auto c = pv::decode(path, {}, room);
  if (!c) return 0;
  auto* img = std::get_if<pv::Image>(&c->body);
  return img ? img->rgba.size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  std::string jpeg;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--jpeg") == 0) jpeg = argv[i + 1];
  }
  std::string dir;
  if (jpeg.empty()) {
    char tmpl[] = "/tmp/tvl-picture-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    dir = tmpl;
    jpeg = make_jpeg(dir + "/photo.jpg", 3000, 2000);
    if (jpeg.empty()) return 1;
  }
  const pv::Room window = tovalo_app::ui::preview::image_room(760, 560);
  struct Way {
    const char* name;
    std::function<size_t()> run;
    std::vector<double> ms, cpu;
  } ways[] = {
      {"full", [&] { return full(jpeg); }, {}, {}},
      {"room 2048", [&] { return in_room(jpeg, {2048, 2048}); }, {}, {}},
      {"room default", [&] { return in_room(jpeg, window); }, {}, {}},
  };
  // The helper started, the file in the page cache.
  for (auto& w : ways)
    if (w.run() == 0) {
      std::fprintf(stderr, "%s: no picture\n", w.name);
      return 1;
    }
  for (int r = 0; r < rounds; ++r)
    for (auto& w : ways) {
      const double c0 = cpu_now();
      auto t0 = Clock::now();
      w.run();
      w.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      w.cpu.push_back(cpu_now() - c0);
    }
  std::printf("%s, %llu bytes; default room %d x %d; %d rounds\n", jpeg.c_str(),
              (unsigned long long)std::filesystem::file_size(jpeg), window.w, window.h, rounds);
  std::printf("%-14s %10s %10s %10s %12s\n", "way", "median ms", "min ms", "max ms", "median cpu");
  for (auto& w : ways) {
    std::sort(w.ms.begin(), w.ms.end());
    std::sort(w.cpu.begin(), w.cpu.end());
    std::printf("%-14s %10.1f %10.1f %10.1f %12.1f\n", w.name, w.ms[w.ms.size() / 2], w.ms.front(), w.ms.back(),
                w.cpu[w.cpu.size() / 2]);
  }
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
