#include "app/platform/picture.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <condition_variable>
#include <mutex>

#include "testing/hostile_pictures.h"
#include "testing/proc.h"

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

// A decoder that never returns, as a stand-in for a decoder fault not yet
// known: the caller gets its answer at the time limit, the thread is given
// up, and no more than kMaxLost are ever given up.
TEST(PictureRunner, AJobThatNeverEndsIsGivenUpAndTheLostAreBounded) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto stuck = [gate] {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
  };
  const size_t threads_before = tvltest::thread_count();
  ASSERT_EQ(Runner::lost_running(), 0);
  Runner r;
  for (int i = 0; i < Runner::kMaxLost; ++i) {
    auto t = r.run(stuck, 30ms);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), Fault::TimedOut);
    EXPECT_EQ(Runner::lost_running(), i + 1);
    // The runner goes on with a thread of its own.
  }
  // Past the bound nothing more is started, however often it is asked.
  int ran = 0;
  for (int i = 0; i < 5; ++i) {
    auto t = r.run([&] { ++ran; }, 30ms);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), Fault::Unavailable);
  }
  EXPECT_EQ(ran, 0);
  EXPECT_LE(tvltest::thread_count(), threads_before + Runner::kMaxLost);
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  // The given-up threads end with their jobs.
  while (Runner::lost_running() != 0) std::this_thread::yield();
  while (tvltest::thread_count() > threads_before) std::this_thread::yield();
  auto t = r.run([&] { ++ran; }, 10s);
  ASSERT_TRUE(t);
  EXPECT_EQ(ran, 1);
}

TEST(PictureRunner, EachCallingThreadHasItsOwnDecoderThread) {
  const size_t before = tvltest::thread_count();
  std::thread caller([] { EXPECT_TRUE(decode(written("png"))); });
  caller.join();
  // The caller's decoder thread went with it.
  while (tvltest::thread_count() > before) std::this_thread::yield();
  EXPECT_EQ(Runner::lost_running(), 0);
}

}  // namespace
}  // namespace tovalo_app::platform::picture
