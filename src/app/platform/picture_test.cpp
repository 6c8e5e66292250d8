#include "app/platform/picture.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "testing/hostile_pictures.h"
#include "testing/poll.h"
#include "testing/proc.h"
#include "testing/temp_dir.h"
#include "util/log.h"

namespace tovalo_app::platform::picture {
namespace {

using namespace std::chrono_literals;

// 3 × 2 pixels, the first one red, the rest blue.
std::vector<uint8_t> pixels() {
  std::vector<uint8_t> px(3 * 2 * 3);
  for (size_t i = 0; i < 6; ++i) {
    px[i * 3 + 0] = i == 0 ? 255 : 0;
    px[i * 3 + 2] = i == 0 ? 0 : 255;
  }
  return px;
}

void to_string(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size_t(size)); }

std::string written(const char* format) {
  std::string out;
  auto px = pixels();
  std::string f = format;
  if (f == "png") stbi_write_png_to_func(to_string, &out, 3, 2, 3, px.data(), 9);
  if (f == "bmp") stbi_write_bmp_to_func(to_string, &out, 3, 2, 3, px.data());
  if (f == "jpg") stbi_write_jpg_to_func(to_string, &out, 3, 2, 3, px.data(), 100);
  if (f == "tga") stbi_write_tga_to_func(to_string, &out, 3, 2, 3, px.data());
  if (f == "hdr") {
    std::vector<float> fl(px.begin(), px.end());
    stbi_write_hdr_to_func(to_string, &out, 3, 2, 3, fl.data());
  }
  return out;
}

// One red pixel.
std::string gif() {
  return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\x00\x00\x00\x00\x00"
                     "\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3B",
                     35);
}

std::string padded(std::string head, size_t n) {
  head.resize(std::max(head.size(), n), '\0');
  return head;
}

TEST(PictureGate, OnlyTheFormatsTheWindowsDrawAreDecoded) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Fault> fault;  // none: decoded
    int w, h;
  } cases[] = {
      {"png", written("png"), std::nullopt, 3, 2},
      {"jpeg", written("jpg"), std::nullopt, 3, 2},
      {"bmp", written("bmp"), std::nullopt, 3, 2},
      {"gif", gif(), std::nullopt, 1, 1},
      {"hdr", written("hdr"), Fault::NotPicture, 0, 0},
      {"hdr cut after its run-length marker", tvltest::cut_rle_hdr(), Fault::NotPicture, 0, 0},
      {"tga", written("tga"), Fault::NotPicture, 0, 0},
      {"pnm", "P6\n3 2\n255\n" + std::string(18, '\x7f'), Fault::NotPicture, 0, 0},
      {"psd", padded(std::string("8BPS\x00\x01", 6), 64), Fault::NotPicture, 0, 0},
      {"pic", padded(std::string("\x53\x80\xF6\x34", 4) + std::string(84, ' ') + "PICT", 256), Fault::NotPicture, 0, 0},
      {"text starting with BM", "BMX cars and more text\n", Fault::NotPicture, 0, 0},
      {"png signature, no data", std::string("\x89PNG\r\n\x1a\n", 8), Fault::Undecodable, 0, 0},
      {"jpeg header and scan header, no data", tvltest::flat_jpeg(64, 64, false), Fault::Undecodable, 0, 0},
      {"jpeg header cut before its scan", tvltest::flat_jpeg(64, 64, false).substr(0, 128), Fault::Undecodable, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = decode(c.bytes);
    if (c.fault) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), *c.fault) << fault_name(p.error());
      continue;
    }
    ASSERT_TRUE(p) << fault_name(p.error());
    EXPECT_EQ(p->width, c.w);
    EXPECT_EQ(p->height, c.h);
    ASSERT_EQ(p->rgba.size(), size_t(c.w) * c.h * 4);
    EXPECT_GT(p->rgba[0], 200);  // the first pixel is red
    EXPECT_LT(p->rgba[2], 60);
    EXPECT_EQ(p->rgba[3], 255);
    EXPECT_FALSE(p->premultiplied);
  }
}

// The data of a picture decides as much as its header: a JPEG whose scan
// has its blocks shows, one whose scan ends before them does not (the
// gate's cases above), however grey the one and the other would look.
TEST(PictureGate, AJpegShowsWhenItsScanHoldsItsBlocks) {
  auto p = decode(tvltest::flat_jpeg(64, 48));
  ASSERT_TRUE(p) << fault_name(p.error());
  EXPECT_EQ(p->width, 64);
  EXPECT_EQ(p->height, 48);
  EXPECT_EQ(p->rgba[0], 128);
  EXPECT_EQ(p->rgba[3], 255);
}

TEST(PictureGate, SizesAreCheckedBeforeDecoding) {
  Limits l;
  l.max_pixels = 5;
  auto p = decode(written("png"), l);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), Fault::TooLarge);
  l = {};
  l.max_side = 2;
  EXPECT_EQ(decode(written("bmp"), l).error(), Fault::TooLarge);
}

TEST(PictureGate, SniffTellsTheFormatFromTheBytes) {
  EXPECT_EQ(sniff(written("png")), Format::Png);
  EXPECT_EQ(sniff(written("jpg")), Format::Jpeg);
  EXPECT_EQ(sniff(written("bmp")), Format::Bmp);
  EXPECT_EQ(sniff(gif()), Format::Gif);
  EXPECT_EQ(sniff("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- a -->\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), Format::Svg);
  EXPECT_EQ(sniff("a note about <svg> elements"), Format::None);
  EXPECT_EQ(sniff(tvltest::cut_rle_hdr()), Format::None);
  EXPECT_EQ(sniff(""), Format::None);
}

TEST(PictureSvg, DrawnToTheBoxKeepingItsShape) {
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\">"
      "<rect width=\"40\" height=\"20\" fill=\"#ff0000\"/></svg>";
  auto fitted = render_svg(svg, 100, false);
  ASSERT_TRUE(fitted) << fault_name(fitted.error());
  EXPECT_EQ(fitted->width, 100);
  EXPECT_EQ(fitted->height, 50);
  EXPECT_TRUE(fitted->premultiplied);
  EXPECT_EQ(fitted->rgba[0], 255);
  EXPECT_EQ(fitted->rgba[3], 255);
  auto square = render_svg(svg, 64, true);
  ASSERT_TRUE(square);
  EXPECT_EQ(square->width, 64);
  EXPECT_EQ(square->height, 64);
  EXPECT_EQ(square->rgba[3], 0);                      // above the drawing
  EXPECT_EQ(square->rgba[(32 * 64 + 32) * 4 + 3], 255);  // in it
  EXPECT_EQ(render_svg("<svg", 64, true).error(), Fault::Undecodable);
  EXPECT_EQ(render_svg(written("png"), 64, true).error(), Fault::NotPicture);
}

// A drawing that keeps its decoder busy for minutes is given up at its
// deadline, again and again: each time its decoder is ended, nothing of it
// goes on running, and the next picture decodes at once, as if no hostile
// file had been asked for.
TEST(PictureDeadline, AHostileDrawingIsEndedAndTheNextPictureDecodesAtOnce) {
  // The process's one reaper of helpers starts with its first helper: a
  // picture decoded here first starts it before the threads are counted.
  ASSERT_TRUE(decode(written("png")));
  // On a thread of its own, which has no helper yet.
  const int helpers_before = helpers_running();
  std::thread caller([&] {
    const size_t threads_before = tvltest::thread_count();
    Limits quick;
    quick.time = 300ms;
    for (int i = 0; i < 4; ++i) {
      auto t = render_svg(tvltest::heavy_filter_svg(), 1024, false, quick);
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error(), Fault::TimedOut);
      // Killed, not left to draw on.
      EXPECT_EQ(helpers_running(), helpers_before);
      EXPECT_EQ(tvltest::thread_count(), threads_before);
    }
    auto png = decode(written("png"));
    ASSERT_TRUE(png) << fault_name(png.error());
    EXPECT_EQ(png->width, 3);
    auto svg = render_svg("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>", 64, true);
    ASSERT_TRUE(svg) << fault_name(svg.error());
    EXPECT_EQ(svg->width, 64);
    // The helper that answered stays for this thread's next picture.
    EXPECT_EQ(helpers_running(), helpers_before + 1);
  });
  caller.join();
  EXPECT_EQ(helpers_running(), helpers_before);
}

// Callers on several threads at once each get their own decoder and their
// own answer; each decoder ends with its thread.
TEST(PictureDeadline, CallersOnSeveralThreadsEachGetTheirAnswer) {
  const int helpers_before = helpers_running();
  std::vector<std::thread> callers;
  std::atomic<int> decoded{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < 3; ++k)
        if (auto p = decode(written(k % 2 ? "bmp" : "png")); p && p->width == 3 && p->height == 2) ++decoded;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(decoded.load(), 12);
  EXPECT_EQ(helpers_running(), helpers_before);
}

char process_state(int pid) { return tvltest::proc_stat(pid).state; }

// A helper killed while it waits for work, as the out-of-memory killer
// does: reaped at once, though its thread asks for nothing (an icon
// loader's may never ask again), and the next picture is decoded in a new
// helper, as if nothing had happened.
TEST(PictureHelper, AHelperKilledWhileIdleIsReapedAndTheNextPictureDecodesInANewOne) {
  std::thread caller([] {
    ASSERT_TRUE(decode(written("png")));
    const int pid = helper_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(tvltest::eventually([&] { return process_state(pid) == 0; }, 20s)) << "state " << process_state(pid);
    auto p = decode(written("png"));
    ASSERT_TRUE(p) << fault_name(p.error());
    EXPECT_EQ(p->width, 3);
    EXPECT_NE(helper_pid(), pid);
    EXPECT_GT(helper_pid(), 0);
  });
  caller.join();
}

// A helper that has stopped (SIGSTOP) takes no request: it is found out
// long before the picture's deadline, ended and reaped, and the picture is
// decoded in a new one. A decode that is only slow is not taken for that:
// it runs to its own deadline.
TEST(PictureHelper, AStoppedHelperIsReplacedAndThePictureDecodedInTheNewOne) {
  std::thread caller([] {
    ASSERT_TRUE(decode(written("png")));
    const int pid = helper_pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(tvltest::eventually([&] { return process_state(pid) == 'T'; }, 20s));
    util::log::Capture cap;
    auto p = decode(written("png"));
    ASSERT_TRUE(p) << fault_name(p.error());
    EXPECT_EQ(p->width, 3);
    EXPECT_NE(helper_pid(), pid);
    EXPECT_TRUE(tvltest::eventually([&] { return process_state(pid) == 0; }, 20s)) << "state " << process_state(pid);
    EXPECT_EQ(cap.count_containing("未接收请求"), 1u);

    Limits slow;
    slow.time = 2500ms;
    auto t = render_svg(tvltest::heavy_filter_svg(), 1024, false, slow);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), Fault::TimedOut);
    EXPECT_EQ(cap.count_containing("未接收请求"), 1u);
  });
  caller.join();
}

// The drawing library's warnings (one line per bad text element here)
// reach the log as its records, escaped, and no more than a few lines a
// picture; never the application's standard error as they are.
TEST(PictureHelper, WhatTheHelperWritesToItsStandardErrorIsLoggedAndCut) {
  tvltest::TempDir dir("picture-stderr");
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\" height=\"9\">";
  for (int i = 1; i <= 12; ++i) svg += "<text x=\"1\" y=\"5\" font-size=\"-" + std::to_string(i) + "\">hi</text>";
  svg += "</svg>";
  // Our standard error goes to a file while a new helper starts and draws.
  std::fflush(stderr);
  int saved = ::dup(2);
  int file = ::open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  std::optional<std::expected<Picture, Fault>> drawn;
  {
    util::log::Capture cap;
    std::thread([&] { drawn = render_svg(svg, 64, true); }).join();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    EXPECT_GE(cap.count_containing("[WARN] 图片解码程序输出:"), 1u);
    EXPECT_LE(cap.count_containing("[WARN] 图片解码程序输出:"), 4u);
    EXPECT_EQ(cap.count_containing("未记入日志"), 1u);
  }
  ASSERT_TRUE(drawn && *drawn) << (drawn ? fault_name(drawn->error()) : "not drawn");
  std::ifstream in(dir.file("stderr"));
  size_t raw = 0, records = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Pango") == std::string::npos) continue;
    ++(line.starts_with("[WARN] ") ? records : raw);
  }
  EXPECT_EQ(raw, 0u);
  EXPECT_GE(records, 1u);
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// What the helper may hold beside a decode's working memory: its own needs
// (its libraries' data, a stack for each of the drawing library's threads)
// and its resident code.
uint64_t helper_margin() {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return (128ull << 20) + uint64_t(cpus > 0 ? cpus : 1) * (2ull << 20);
}

// Files that cost far more than their header says: a 64 × 64 PNG whose
// data inflates to 2,100 MiB, a 64 × 64 drawing embedding a picture of
// 16000 × 16000, a drawing whose filter keeps 24 canvases at once. Each is
// answered (the stream that goes on past its rows as one that cannot be
// decoded, the others as too large), and the helper's peak memory stays
// within the decode's bound and its own needs. The helper's process limit
// is not set in a sanitized build (the sanitizer's allocator reserves its
// own), which decodes only the first.
TEST(PictureHelper, APictureCostingFarMoreThanItsHeaderSaysIsAnsweredWithinTheBound) {
  Limits sixty_four;
  sixty_four.max_memory = 64ull << 20;
  struct Case {
    const char* name;
    std::string bytes;
    int box;  // a drawing's; 0 for a raster
    Limits limits;
    Fault fault;
    bool by_the_process_limit;
  } cases[] = {
      {"png inflating to 2,100 MiB", tvltest::png_inflating_far_past_its_rows(), 0, {}, Fault::Undecodable, false},
      {"drawing embedding a picture of 16000 × 16000", tvltest::svg_embedding_png(16000), 1024, {}, Fault::TooLarge, true},
      {"filter keeping 24 canvases of 2048 × 2048", tvltest::svg_keeping_filter_results(24), 2048, sixty_four,
       Fault::TooLarge, true},
  };
  for (auto& c : cases) {
    if (c.by_the_process_limit && sanitized()) continue;
    // Let an unbounded decode run to its end and show what it took.
    c.limits.time = 120s;
    std::thread([&] {
      SCOPED_TRACE(c.name);
      auto p = c.box ? render_svg(c.bytes, c.box, false, c.limits) : decode(c.bytes, c.limits);
      const uint64_t peak = tvltest::peak_resident_bytes(helper_pid());
      ASSERT_GT(peak, 0u) << "helper " << helper_pid() << " gone";
      EXPECT_LT(peak, c.limits.max_memory + helper_margin()) << (peak >> 20) << " MiB";
      ASSERT_FALSE(p) << "decoded, " << p->width << " × " << p->height;
      EXPECT_EQ(p.error(), c.fault) << fault_name(p.error());
    }).join();
  }
}

// A library in the helper that meets a refused allocation may end the
// process rather than fail (the drawing library's own allocations abort):
// the picture is answered as too large, not as one that cannot be decoded,
// the helper is reaped with its answer, and the next picture decodes in a
// new one, started for it, not found gone.
TEST(PictureHelper, AHelperEndedByARefusedAllocationAnswersTooLarge) {
  if (sanitized()) GTEST_SKIP() << "the helper is not limited in a sanitized build";
  // A path of 2.3 million segments in 9 MB of markup, whose parse takes
  // some 370 MB, one block of them 256 MiB; more on a machine whose
  // processors raise the helper's own allowance (2 MiB each) past that.
  const long cpus = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  const long segments = std::max(2'300'000L, (96 + 2 * cpus) * 2 * 2'300'000L / 370);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\" height=\"9\"><defs><path d=\"M0 0 L";
  for (long i = 0; i < segments; ++i) svg += i % 2 ? " 1 2" : " 3 4";
  svg += "\"/></defs></svg>";
  Limits little;
  little.max_memory = 1 << 20;
  little.time = 120s;
  const int helpers_before = helpers_running();
  std::thread([&] {
    util::log::Capture cap;
    auto p = render_svg(svg, 16, false, little);
    ASSERT_FALSE(p) << "drawn";
    EXPECT_EQ(p.error(), Fault::TooLarge) << fault_name(p.error());
    EXPECT_EQ(helper_pid(), -1);
    EXPECT_EQ(helpers_running(), helpers_before);
    auto png = decode(written("png"));
    ASSERT_TRUE(png) << fault_name(png.error());
    EXPECT_EQ(png->width, 3);
    EXPECT_EQ(cap.count_containing("已不在"), 0u);
  }).join();
  EXPECT_TRUE(tvltest::eventually([&] { return helpers_running() == helpers_before; }, 20s));
}

// Pictures at the limits the application allows still decode under the
// helper's bound: 4096 × 4096 pixels, as a PNG, an interlaced PNG (whose
// data is larger than a plain one's) and a JPEG, and a drawing on a canvas
// of that size.
TEST(PictureHelper, PicturesAtTheLimitsDecodeUnderTheHelpersBound) {
  struct Case {
    const char* name;
    std::string bytes;
    int box;
  } cases[] = {
      {"png", tvltest::zero_png(4096, 4096, 6), 0},
      {"interlaced png", tvltest::zero_png(4096, 4096, 6, true), 0},
      {"jpeg", tvltest::flat_jpeg(4096, 4096), 0},
      {"drawing", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><circle cx=\"4\" cy=\"4\" r=\"3\"/></svg>",
       4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.box ? render_svg(c.bytes, c.box, true) : decode(c.bytes);
    ASSERT_TRUE(p) << fault_name(p.error());
    EXPECT_EQ(p->width, 4096);
    EXPECT_EQ(p->height, 4096);
  }
}

}  // namespace
}  // namespace tovalo_app::platform::picture
