#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include <stb/stb_image_write.h>

#include "app/platform/preview.h"
#include "testing/hostile_pictures.h"
#include "testing/temp_dir.h"

namespace tovalo_app::platform::preview {
namespace {

namespace fs = std::filesystem;

void write_png(const std::string& path, int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 200, p[3] = 255;
    }
  ASSERT_TRUE(stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4));
}

// Only the signature and the header chunk: enough to give dimensions.
void write_png_header(const std::string& path, uint32_t w, uint32_t h) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b += char((v >> s) & 0xff);
  };
  be32(13);
  b += "IHDR";
  be32(w);
  be32(h);
  b += std::string("\x08\x06\x00\x00\x00", 5);
  be32(0);  // the checksum is not checked before the data
  std::ofstream(path, std::ios::binary) << b;
}

struct PreviewTest : ::testing::Test {
  tvltest::TempDir dir{"preview"};
};

TEST_F(PreviewTest, AnImageKeepsItsSizeAndFitsTheTextureSide) {
  write_png(dir.file("small.png"), 40, 30);
  auto c = decode(dir.file("small.png"));
  ASSERT_TRUE(c);
  auto* img = std::get_if<Image>(&c->body);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 40);
  EXPECT_EQ(img->texture_w, 40);
  EXPECT_EQ(img->rgba.size(), 40u * 30 * 4);
  EXPECT_EQ(img->rgba[(5 * 40 + 7) * 4], 7);  // pixels as written

  write_png(dir.file("wide.png"), 600, 100);
  Limits l;
  l.texture_side = 300;
  c = decode(dir.file("wide.png"), l);
  ASSERT_TRUE(c);
  img = std::get_if<Image>(&c->body);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 600);
  EXPECT_EQ(img->texture_w, 300);
  EXPECT_EQ(img->texture_h, 50);
  EXPECT_EQ(img->rgba.size(), 300u * 50 * 4);
}

TEST_F(PreviewTest, ALargeImageIsNotDecoded) {
  // Its header claims 5000 × 4000; decoding it would take 80 MB.
  write_png_header(dir.file("huge.png"), 5000, 4000);
  auto c = decode(dir.file("huge.png"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(std::holds_alternative<Summary>(c->body));
  EXPECT_EQ(std::get<Summary>(c->body).why, Why::TooLarge);
  // And a drawing above the markup limit.
  std::ofstream(dir.file("big.svg")) << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\">"
                                     << std::string(200, ' ') << "</svg>";
  Limits l;
  l.max_drawing_bytes = 100;
  c = decode(dir.file("big.svg"), l);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<Summary>(c->body).why, Why::TooLarge);
  // A header and no data: not an image after all.
  write_png_header(dir.file("cut.png"), 10, 10);
  c = decode(dir.file("cut.png"));
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<Summary>(c->body).why, Why::BadImage);
}

// A 16-bit RGBA PNG of w × h whose rows are stored, not compressed: a file
// of w × h × 8 bytes and more.
void write_stored_png16(const std::string& path, uint32_t w, uint32_t h) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [](std::string& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b += char((v >> s) & 0xff);
  };
  auto chunk = [&](const char* type, const std::string& data) {
    be32(out, uint32_t(data.size()));
    std::string body = type + data;
    out += body;
    be32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  };
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += std::string("\x10\x06\x00\x00\x00", 5);
  chunk("IHDR", ihdr);
  std::string raw;
  raw.reserve((1 + size_t(w) * 8) * h);
  for (uint32_t y = 0; y < h; ++y) {
    raw += '\0';
    for (uint32_t x = 0; x < w; ++x) raw += std::string("\xC8\x00\x40\x00\x10\x00\xFF\xFF", 8);
  }
  uLongf n = compressBound(uLong(raw.size()));
  std::string idat(n, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(idat.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 0), Z_OK);
  idat.resize(n);
  chunk("IDAT", idat);
  chunk("IEND", "");
  std::ofstream(path, std::ios::binary) << out;
}

// A grey JPEG of w × h whose every block is flat: a picture of that size,
// decoded as one, from a file of a few kilobytes.
void write_flat_jpeg(const std::string& path, uint16_t w, uint16_t h) {
  std::ofstream(path, std::ios::binary) << tvltest::flat_jpeg(w, h);
}

void write_bmp_header(const std::string& path, uint32_t w, uint32_t h) {
  std::string b = "BM" + std::string(12, '\0');
  auto le32 = [&](uint32_t v) {
    for (int s = 0; s < 32; s += 8) b += char((v >> s) & 0xff);
  };
  le32(40);
  le32(w);
  le32(h);
  b += std::string(28, '\0');
  std::ofstream(path, std::ios::binary) << b;
}

// What a picture costs to decode decides, never its file's size: a
// 1920 × 1080 16-bit PNG of 16 MB shows; a picture too large for the
// limits, by its sides, its pixels or the memory its decode needs, says so
// (not that it cannot be decoded); a photograph larger than the pixel limit
// still shows when it is decoded at the fraction of its size it is shown
// at.
TEST_F(PreviewTest, PicturesAreLimitedByWhatTheirDecodeCostsNotByTheFileSize) {
  write_stored_png16(dir.file("hd16.png"), 1920, 1080);
  ASSERT_GT(fs::file_size(dir.file("hd16.png")), uint64_t(12) << 20);
  write_png_header(dir.file("wide.png"), 20000, 100);
  write_bmp_header(dir.file("tall.bmp"), 100, 17000);
  write_flat_jpeg(dir.file("wide.jpg"), 17000, 100);
  write_flat_jpeg(dir.file("photo.jpg"), 6000, 4000);
  write_png(dir.file("small.png"), 64, 64);
  Limits tight;
  tight.max_memory = 64 * 64 * 4;
  Limits few_pixels;
  few_pixels.max_pixels = 100 * 100;
  struct Case {
    const char* name;
    Limits limits;
    Room room;
    std::optional<Why> why;  // none: shown, at texture_w × texture_h
    int width, height, texture_w, texture_h;
  } cases[] = {
      {"hd16.png", {}, {}, std::nullopt, 1920, 1080, 1920, 1080},
      {"hd16.png", {}, {960, 960}, std::nullopt, 1920, 1080, 960, 540},
      {"wide.png", {}, {}, Why::TooLarge},
      {"tall.bmp", {}, {}, Why::TooLarge},
      {"wide.jpg", {}, {}, Why::TooLarge},
      {"photo.jpg", {}, {750, 500}, std::nullopt, 6000, 4000, 750, 500},
      {"photo.jpg", {}, {}, std::nullopt, 6000, 4000, 2048, 1365},  // the texture side
      {"photo.jpg", few_pixels, {750, 500}, Why::TooLarge},
      {"small.png", tight, {}, Why::TooLarge},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.name << " in " << k.room.w << "×" << k.room.h);
    auto c = decode(dir.file(k.name), k.limits, k.room);
    ASSERT_TRUE(c);
    if (k.why) {
      auto* s = std::get_if<Summary>(&c->body);
      ASSERT_TRUE(s) << c->body.index();
      EXPECT_EQ(s->why, *k.why);
      continue;
    }
    auto* img = std::get_if<Image>(&c->body);
    ASSERT_TRUE(img) << (std::holds_alternative<Summary>(c->body) ? int(std::get<Summary>(c->body).why) : -1);
    EXPECT_EQ(img->width, k.width);
    EXPECT_EQ(img->height, k.height);
    EXPECT_EQ(img->texture_w, k.texture_w);
    EXPECT_EQ(img->texture_h, k.texture_h);
    ASSERT_EQ(img->rgba.size(), size_t(k.texture_w) * k.texture_h * 4);
    EXPECT_EQ(img->rgba[3], 255);
  }
}

TEST_F(PreviewTest, TextStopsAtTheLimitOnACharacterBoundary) {
  struct Case {
    std::string content;
    size_t limit;
    std::string shown;
    bool truncated;
  } cases[] = {
      {"hello\nworld", 64, "hello\nworld", false},
      {"abcdef", 4, "abcd", true},
      {"ab年", 4, "ab", true},       // 年 is three bytes: cut after two
      {"ab年c", 5, "ab年", true},
      {"a\xff" "b", 64, "a\xEF\xBF\xBD" "b", false},  // a broken byte shows as U+FFFD
  };
  for (const auto& k : cases) {
    std::ofstream(dir.file("t.txt"), std::ios::binary | std::ios::trunc) << k.content;
    Limits l;
    l.text_bytes = k.limit;
    auto c = decode(dir.file("t.txt"), l);
    ASSERT_TRUE(c);
    auto* t = std::get_if<Text>(&c->body);
    ASSERT_TRUE(t) << k.content;
    EXPECT_EQ(t->text, k.shown) << k.content;
    EXPECT_EQ(t->truncated, k.truncated) << k.content;
    EXPECT_EQ(c->size, k.content.size());
  }
  std::ofstream(dir.file("bin"), std::ios::binary) << std::string("ab\0cd", 5);
  EXPECT_EQ(std::get<Summary>(decode(dir.file("bin"))->body).why, Why::Binary);
}

TEST_F(PreviewTest, AFifoIsNeverOpenedForReading) {
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
  auto c = decode(dir.file("pipe"));  // would block for good if it were read
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<Summary>(c->body).why, Why::NotRegular);
}

TEST_F(PreviewTest, AFolderShowsItsFirstNamesSorted) {
  fs::create_directories(dir.file("f/sub"));
  for (auto n : {"b.txt", "a.txt", "c.txt"}) std::ofstream(dir.file(std::string("f/") + n)) << "x";
  auto c = decode(dir.file("f"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->is_dir);
  auto* f = std::get_if<Folder>(&c->body);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "sub"}));
  EXPECT_FALSE(f->more);
  Limits l;
  l.folder_names = 2;
  auto few = decode(dir.file("f"), l);
  ASSERT_TRUE(few);
  f = std::get_if<Folder>(&few->body);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->names.size(), 2u);
  EXPECT_TRUE(f->more);
}

// The bytes decide, whatever the name says: only the pictures the window
// draws are decoded, an SVG is drawn, and markup that is no drawing is read.
TEST_F(PreviewTest, WhatIsDecodedFollowsTheBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* shown;  // "image", "svg", "text" or the summary's reason
  } cases[] = {
      {"x.png", tvltest::cut_rle_hdr(), "binary"},
      {"notes.png", "plain words\n", "text"},
      {"pic.svg",
       "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"100\">"
       "<circle cx=\"50\" cy=\"50\" r=\"40\" fill=\"green\"/></svg>\n",
       "svg"},
      {"broken.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect", "text"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::ofstream(dir.file(k.name), std::ios::binary) << k.bytes;
    auto c = decode(dir.file(k.name));
    ASSERT_TRUE(c);
    std::string shown = std::visit(
        [](const auto& b) -> std::string {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, Image>) return b.scalable ? "svg" : "image";
          else if constexpr (std::is_same_v<T, Text>) return "text";
          else if constexpr (std::is_same_v<T, Summary>) return b.why == Why::Binary ? "binary" : "other summary";
          else return "folder";
        },
        c->body);
    EXPECT_EQ(shown, k.shown);
    if (auto* img = std::get_if<Image>(&c->body)) {
      // Fitted to the drawing square, its shape kept; straight alpha.
      EXPECT_EQ(img->texture_w, Limits{}.svg_side);
      EXPECT_EQ(img->texture_h, Limits{}.svg_side / 2);
      size_t centre = (size_t(img->texture_h / 2) * img->texture_w + img->texture_h / 2) * 4;
      EXPECT_EQ(img->rgba[centre + 3], 255);
      EXPECT_GT(img->rgba[centre + 1], 100);
    }
  }
}

// Two drawings that keep their decoder busy are given up at the deadline,
// each as "cannot be decoded"; the valid 64 × 64 picture asked for next
// shows at once, as it would have without them.
TEST_F(PreviewTest, AfterHostileDrawingsAreGivenUpTheNextPictureShows) {
  Limits quick;
  quick.decode_time = std::chrono::milliseconds(300);
  for (const char* name : {"a.svg", "b.svg"}) {
    std::ofstream(dir.file(name)) << tvltest::heavy_filter_svg();
    auto c = decode(dir.file(name), quick);
    ASSERT_TRUE(c);
    auto* s = std::get_if<Summary>(&c->body);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->why, Why::BadImage) << name;
  }
  write_png(dir.file("good.png"), 64, 64);
  auto c = decode(dir.file("good.png"));
  ASSERT_TRUE(c);
  auto* img = std::get_if<Image>(&c->body);
  ASSERT_TRUE(img) << "shown as " << c->body.index();
  EXPECT_EQ(img->width, 64);
}

TEST_F(PreviewTest, AMissingItemIsAnError) { EXPECT_FALSE(decode(dir.file("gone"))); }

}  // namespace
}  // namespace tovalo_app::platform::preview
