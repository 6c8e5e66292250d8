// Our own preview window on a real display (CI runs this under Xvfb).
#include <gtest/gtest.h>

#include <zlib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <stb/stb_image_write.h>

#include "app/platform/picture.h"
#include "app/ui/host/fonts.h"
#include "app/ui/host/headless.h"
#include "app/ui/preview/preview_window.h"
#include "app/ui/quicklook.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/window_look.h"
#include "testing/app/host_deadline.h"
#include "testing/hostile_pictures.h"
#include "testing/poll.h"
#include "testing/proc.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tovalo_app::ui::preview {
// A row in a failure's message: its byte range.
void PrintTo(const Row& r, std::ostream* os) { *os << '[' << r.begin << ", " << r.end << ')'; }
}  // namespace tovalo_app::ui::preview

namespace tovalo_app::ui::quicklook {
namespace {

using namespace std::chrono_literals;

// Sizes read as in the result table.
TEST(PreviewSizes, AsTheTableWritesThem) {
  struct {
    uint64_t b;
    const char* s;
  } cases[] = {{0, "0 B"}, {1023, "1023 B"}, {35'500, "34.7 KB"}, {4u << 20, "4 MB"}, {5'500'000'000, "5.1 GB"}};
  for (const auto& c : cases) {
    EXPECT_EQ(preview::size_text(c.b), c.s);
    protocol::HitEntry hit;
    hit.size = c.b;
    EXPECT_EQ(preview::size_text(c.b), look::size_text(hit));
  }
}

// A 16-bit RGBA PNG of w × h in one colour: a few hundred kilobytes that
// decode to w × h × 8 bytes.
void write_png16(const std::string& path, uint32_t w, uint32_t h) {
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
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 9), Z_OK);
  std::string row(1 + size_t(w) * 8, '\x40'), idat;
  row[0] = 0;
  std::vector<unsigned char> buf(1 << 16);
  for (uint32_t y = 0; y <= h; ++y) {
    bool last = y == h;
    z.next_in = last ? nullptr : reinterpret_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : uInt(row.size());
    do {
      z.next_out = buf.data();
      z.avail_out = uInt(buf.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  chunk("IDAT", idat);
  chunk("IEND", "");
  std::ofstream(path, std::ios::binary) << out;
}

// Forty quick steps through large pictures: one decode at work at a time,
// the last step's picture is the one answered, and the memory stays that
// of about one decode.
TEST(PreviewDecoder, StepsThroughLargePicturesOneDecodeAtATime) {
  tvltest::TempDir dir("qlsteps");
  std::vector<std::string> paths;
  write_png16(dir.file("p0.png"), 4096, 4096);
  paths.push_back(dir.file("p0.png"));
  for (int i = 1; i < 40; ++i) {
    paths.push_back(dir.file("p" + std::to_string(i) + ".png"));
    std::filesystem::create_hard_link(paths[0], paths.back());
  }
  const size_t threads_before = tvltest::thread_count();
  ASSERT_TRUE(tvltest::reset_peak_resident());
  const uint64_t resident_before = tvltest::peak_resident_bytes();
  std::mutex mu;
  std::condition_variable cv;
  int woken = 0;
  // What is measured here is how the steps are served, not how long one
  // decode may take: on a loaded machine, or under a sanitizer, one decode
  // of this picture can outlast the product's deadline, which would give
  // it up as undecodable and start a thread in its place. The deadline's
  // own tests keep the product's.
  platform::preview::Limits limits;
  limits.decode_time = std::chrono::minutes(10);
  preview::Decoder d(limits);
  for (size_t i = 0; i < paths.size(); ++i)
    d.request(i + 1, paths[i], [&] {
      std::lock_guard lock(mu);
      ++woken;
      cv.notify_all();
    });
  std::optional<preview::Answer> last;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 90s, [&] { return woken > 0; })) << "no answer came to the last of the steps";
  }
  last = d.take(40);
  ASSERT_TRUE(last);
  for (uint64_t id = 1; id < 40; ++id) EXPECT_FALSE(d.take(id)) << id;
  EXPECT_EQ(woken, 1);
  ASSERT_TRUE(last->content) << last->content.error().to_string();
  EXPECT_EQ(last->content->path, paths.back());
  auto* img = std::get_if<platform::preview::Image>(&last->content->body);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 4096);
  EXPECT_EQ(img->texture_w, platform::preview::Limits{}.texture_side);
  EXPECT_EQ(d.peak_running(), 1);
  EXPECT_LE(d.started(), 2);  // the one under way when the steps came, and the last
  // The decoding thread and its picture thread.
  EXPECT_LE(tvltest::thread_count(), threads_before + 2);
  // One decode of 4096 × 4096 × 16 bits takes some 300 MB at its height;
  // forty at once took gigabytes.
  EXPECT_LT(tvltest::peak_resident_bytes() - resident_before, uint64_t(1) << 30);
}

// Texts of one long line, as minified scripts, JSON and base64 are: each
// ended the application when drawn as one run.
std::vector<std::pair<std::string, std::string>> long_lines() {
  std::string json = "{";
  while (json.size() < 107 * 1024) json += "\"key\":[1,2,3,{\"v\":\"value\"}],";
  std::string han;
  for (int i = 0; i < 30000; ++i) han += "中";
  return {{"letters.txt", std::string(17000, 'A')}, {"han.txt", han}, {"min.json", json}};
}

// Drawn in a frame without a display, which takes no large draw lists at
// all: each long line comes out as the rows in view, every draw list
// within its 16-bit indices, however long the line.
TEST(PreviewText, OneLongLineIsDrawnAsTheRowsInView) {
  for (const auto& [name, text] : long_lines()) {
    host::Headless h(760, 560);
    preview::PreviewWindow w;
    w.paths = {"/tmp/" + name};
    w.open = true;
    platform::preview::Content c;
    c.path = w.paths[0];
    c.body = platform::preview::Text{text.substr(0, 64 * 1024), text.size() > 64 * 1024};
    w.shown = std::move(c);
    for (int i = 0; i < 3; ++i) h.frame([&](host::Frame& f) { preview::draw(w, f, h.ctx()); });
    ImDrawData* dd = ImGui::GetDrawData();
    ASSERT_TRUE(dd) << name;
    int vertices = 0;
    for (int i = 0; i < dd->CmdListsCount; ++i) {
      EXPECT_LT(dd->CmdLists[i]->VtxBuffer.Size, 1 << 16) << name;
      vertices += dd->CmdLists[i]->VtxBuffer.Size;
    }
    // About a window of glyphs, not the line's.
    EXPECT_LT(vertices, 40000) << name;
    EXPECT_GT(w.text_rows.size(), 50u) << name;
  }
}

// Opens `path` in the window and waits for its own decoding to end in
// something shown.
void open_and_decode(preview::PreviewWindow& w, host::Headless& h, const std::string& path) {
  w.paths = {path};
  w.open = true;
  w.request(nullptr);
  ASSERT_TRUE(tvltest::eventually([&] { return w.take_result(h.ctx()); }, 20s, 10ms));
  ASSERT_TRUE(w.shown && *w.shown) << (w.shown ? w.shown->error().to_string() : "");
}

// Names in a folder and characters in a text that the atlas lacked draw
// with their own glyphs once it has grown, as the result rows' do: what the
// window shows is asked of the atlas. Through the window's own decoding.
TEST(PreviewText, CharactersTheAtlasLackedDrawWithTheirOwnGlyphs) {
  tvltest::TempDir dir("qlglyphs");
  const std::string folder = dir.file("folder"), text = dir.file("notes.txt");
  std::filesystem::create_directories(folder + "/鳟鱼");
  std::ofstream(folder + "/鸥.txt") << "x";
  std::ofstream(folder + "/plain.txt") << "x";
  std::ofstream(text) << "first line\n鸥鳟 and more\n";
  for (const std::string& path : {folder, text}) {
    SCOPED_TRACE(path);
    // Rare ideographs, outside the common ones the atlas bakes.
    host::Headless h(760, 560, host::FontOptions{.system_fonts = true, .cjk = true, .common_ideographs = false});
    auto& names = h.fonts().loaded_names;
    if (!std::count(names.begin(), names.end(), "Noto Sans CJK SC")) GTEST_SKIP() << "Noto Sans CJK SC is not installed";
    preview::PreviewWindow w;
    ASSERT_NO_FATAL_FAILURE(open_and_decode(w, h, path));
    // The atlas grows between frames; a few frames, as the host draws them.
    for (int i = 0; i < 5; ++i) h.frame([&](host::Frame& f) { preview::draw(w, f, h.ctx()); });
    EXPECT_EQ(h.fallback_glyphs_drawn(), 0u);
  }
}

// A text wrapped while the atlas lacked some of its characters was measured
// with the fallback glyph's width; once the atlas has them, the rows are
// measured again with their own, so no row runs past the edge or stops
// short of it.
TEST(PreviewText, RowsAreWrappedAgainWhenTheAtlasGainsTheirCharacters) {
  tvltest::TempDir dir("qlrewrap");
  const std::string path = dir.file("notes.txt");
  // Narrow and wide characters the first atlas lacks, between blanks, in
  // one line far longer than the window.
  std::string line;
  for (int i = 0; i < 40; ++i) line += "鸥鳟 Жук ωψ ";
  std::ofstream(path) << "first line\n" << line << "\n";
  host::Headless h(760, 560, host::FontOptions{.system_fonts = true, .cjk = true, .common_ideographs = false});
  auto& names = h.fonts().loaded_names;
  if (!std::count(names.begin(), names.end(), "Noto Sans CJK SC")) GTEST_SKIP() << "Noto Sans CJK SC is not installed";
  ASSERT_FALSE(h.fonts().known.test(u'鸥'));
  preview::PreviewWindow w;
  ASSERT_NO_FATAL_FAILURE(open_and_decode(w, h, path));
  const std::string& text = std::get<platform::preview::Text>((*w.shown)->body).text;
  // The rows as the window measures them with the atlas it has now.
  auto rows_now = [&] {
    ImFont* f = host::font_for(13 * host::font::scale());
    const float k = 13 * host::font::scale() / f->FontSize;
    return preview::wrap_rows(text, w.rows_room, [&](char32_t c) {
      return c == '\r' ? 0.0f : f->GetCharAdvance(ImWchar(c <= 0xFFFF ? c : 0xFFFD)) * k;
    });
  };
  // The first frame lays the text out before the atlas has grown.
  h.frame([&](host::Frame& f) { preview::draw(w, f, h.ctx()); });
  ASSERT_GT(w.rows_room, 0);
  const std::vector<preview::Row> before = w.text_rows;
  ASSERT_TRUE(h.fonts().known.test(u'鸥'));  // asked of the atlas, and in it after that frame
  for (int i = 0; i < 4; ++i) h.frame([&](host::Frame& f) { preview::draw(w, f, h.ctx()); });
  EXPECT_EQ(h.fallback_glyphs_drawn(), 0u);
  const std::vector<preview::Row> want = rows_now();
  // The characters' own widths wrap the line elsewhere than the fallback's.
  ASSERT_NE(before, want);
  EXPECT_EQ(w.text_rows, want);
}

TEST(PreviewWithoutAHost, ShowFailsWithTheCatalogueText) {
  EXPECT_TRUE(show({}));  // nothing to show is no failure
  auto r = show({"/tmp"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(visible());
}

// Runs a hidden root window whose every frame calls `step` until it
// returns false, with the preview installed. The frames wait for states of
// the window; when `limit` passes first, the test fails with what
// `awaited` names (asked on the main thread then), and the host ends.
void run_preview(std::function<bool(host::Context&)> step, std::function<std::string()> awaited,
                 std::chrono::milliseconds limit = 60s) {
  setenv("TVL_PREVIEWER", "own", 1);
  struct A : host::App {
    std::function<bool(host::Context&)> step;
    bool done = false, themed = false;
    void logic(host::Context& ctx, host::Frame&) override {
      if (!std::exchange(themed, true)) theme::apply(ctx, theme::current_theme());
      if (!done && !step(ctx)) {
        done = true;
        dismiss();
        ctx.send_command(host::kRoot, host::Command::close());
      }
      ctx.request_repaint_after(host::kRoot, 20ms);
    }
    void draw_root(host::Context& ctx, host::Frame&) override { declare(ctx); }
  };
  host::HostOptions opts;
  opts.root = host::ViewportBuilder{.title = "tovalo", .width = 400, .height = 300, .visible = false};
  // Photographs are taken with the fonts a user has.
  opts.system_fonts = std::getenv("TVL_PREVIEW_SHOTS") != nullptr;
  std::string error;
  int rc = tvltest::app::run_host(
      opts,
      [&](host::ContextPtr ctx) {
        install(ctx);
        auto a = std::make_unique<A>();
        a->step = std::move(step);
        return a;
      },
      &error, [&] { return awaited() + " (the preview's state: \"" + debug_state() + "\")"; }, limit);
  install(nullptr);
  ASSERT_EQ(rc, 0) << error;
}

// Space in the window closes it; stepping between items redecodes.
TEST(GlfwHost, PreviewWindowShowsAnImageThenTextAndClosesOnSpace) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  tvltest::TempDir dir("qlwin");
  std::string png = dir.file("p.png"), txt = dir.file("notes.txt");
  {
    std::vector<uint8_t> px(64 * 48 * 4, 200);
    ASSERT_TRUE(stbi_write_png(png.c_str(), 64, 48, 4, px.data(), 64 * 4));
    std::ofstream(txt) << "hello preview\n";
  }
  std::vector<std::string> paths = {png, txt}, seen;
  int frames = 0;
  run_preview([&](host::Context& ctx) {
    if (frames++ == 0) {
      EXPECT_TRUE(show(paths));
      EXPECT_TRUE(visible());
    }
    std::string s = debug_state();
    if (seen.empty() || seen.back() != s) seen.push_back(s);
    if (s == "image 64x48") {
      // The next item, as the window's arrow keys do it.
      ctx.send_command(kPreviewViewport, host::Command::focus());
      show({paths[1]});
    }
    if (s == "text") dismiss();
    return !(s == "closed" && frames > 1);
  }, [&] { return fmt::format("the image, then the text, then the window closed; states seen: {}", fmt::join(seen, ", ")); });
  // The second decode may end before a frame sees it loading.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "loading");
  std::erase(seen, "loading");
  EXPECT_EQ(seen, (std::vector<std::string>{"image 64x48", "text", "closed"}));
}

// The 50-byte file that hung the previewer, shown five times over as five
// presses of Space would: each time the window comes to its fallback before
// any decode time limit, and no thread is left behind.
TEST(GlfwHost, AHostilePictureEndsInTheFallbackAndLeavesNoThread) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  tvltest::TempDir dir("qlhostile");
  std::string path = dir.file("x.png");
  std::ofstream(path, std::ios::binary) << tvltest::cut_rle_hdr();
  std::vector<size_t> threads;
  std::vector<double> waited_ms;
  std::optional<host::Clock::time_point> asked;
  run_preview([&](host::Context&) {
    if (!asked) {
      EXPECT_TRUE(show({path}));
      asked = host::Clock::now();
      return true;
    }
    if (!debug_state().starts_with("summary")) return true;
    waited_ms.push_back(std::chrono::duration<double, std::milli>(host::Clock::now() - *asked).count());
    threads.push_back(tvltest::thread_count());
    if (threads.size() == 5) return false;
    dismiss();
    EXPECT_TRUE(show({path}));
    asked = host::Clock::now();
    return true;
  }, [&] { return fmt::format("the hostile picture's fallback, shown {} of 5 times", threads.size()); }, 100s);
  ASSERT_EQ(threads.size(), 5u);
  for (double ms : waited_ms) EXPECT_LT(ms, double(platform::picture::Limits{}.time.count()));
  EXPECT_EQ(threads.back(), threads.front());
  // At most the decoding thread's own picture helper, idle.
  EXPECT_LE(platform::picture::helpers_running(), 1);
}

// The same files in the window on a display, read from disk as a preview
// reads them: each is shown as text for a few frames, and the application
// lives on. With TVL_PREVIEW_SHOTS set, each is photographed there.
TEST(GlfwHost, PreviewWindowShowsOneLongLineAsText) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  tvltest::TempDir dir("qllong");
  std::vector<std::string> paths;
  for (const auto& [name, text] : long_lines()) {
    paths.push_back(dir.file(name));
    std::ofstream(paths.back(), std::ios::binary) << text;
  }
  const char* shots = std::getenv("TVL_PREVIEW_SHOTS");
  size_t at = 0;
  int frames_since = -1;
  run_preview([&](host::Context& ctx) {
    if (at == paths.size()) return false;
    if (frames_since < 0) {
      EXPECT_TRUE(show({paths[at]}));
      frames_since = 0;
      return true;
    }
    if (debug_state() != "text") return true;
    // A photograph waits for the atlas to take the text's characters.
    if (++frames_since < (shots ? 60 : 6)) return true;
    if (shots) {
      std::string cmd = fmt::format("import -window {} '{}/preview-long-{}.png'", ctx.native_window(kPreviewViewport), shots, at);
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    ++at;
    frames_since = -1;
    return true;
  }, [&] {
    return at < paths.size() ? fmt::format("the text of {}, file {} of {}", paths[at], at + 1, paths.size())
                             : std::string("the last frames");
  });
  EXPECT_EQ(at, paths.size());
}

// Each kind of item in the window's own chrome: a picture, a long line
// that wraps, an SVG drawn as a picture, and a picture too large to decode
// shown by its type icon with its size as the table writes it. With
// TVL_PREVIEW_SHOTS set to a folder, each is also photographed there.
TEST(GlfwHost, PreviewWindowDrawsEachKindOfItem) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  tvltest::TempDir dir("qlkinds");
  std::string png = dir.file("photo.png"), txt = dir.file("long.txt"), svg = dir.file("drawing.svg"),
              huge = dir.file("huge.png");
  {
    std::vector<uint8_t> px(300 * 200 * 4);
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 300; ++x) {
        uint8_t* p = &px[(size_t(y) * 300 + x) * 4];
        p[0] = uint8_t(x * 255 / 300), p[1] = uint8_t(120 + y / 2), p[2] = uint8_t(255 - y), p[3] = 255;
      }
    ASSERT_TRUE(stbi_write_png(png.c_str(), 300, 200, 4, px.data(), 300 * 4));
    std::string line;
    for (int i = 0; i < 60; ++i) line += "a long line of words that runs past the edge ";
    std::ofstream(txt) << "first line\n" << line << "\nlast line\n";
    std::ofstream(svg) << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"80\" viewBox=\"0 0 120 80\">"
                          "<rect x=\"4\" y=\"4\" width=\"112\" height=\"72\" rx=\"12\" fill=\"#3a7bd5\"/>"
                          "<circle cx=\"60\" cy=\"40\" r=\"24\" fill=\"#ffd34e\"/></svg>";
    // A header that claims 5000 × 4000, padded to 35,500 bytes.
    std::string b("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x13\x88\x00\x00\x0f\xa0\x08\x06\x00\x00\x00\x00\x00\x00\x00", 33);
    b.resize(35'500, '\0');
    std::ofstream(huge, std::ios::binary) << b;
  }
  const char* shots = std::getenv("TVL_PREVIEW_SHOTS");
  struct Step {
    std::string path, state, shot;
  } steps[] = {{png, "image 300x200", "image"},
               {txt, "text", "text"},
               {svg, "image 1024x683", "svg"},
               {huge, platform::mac::type_icon_rgba("image/png") ? "summary icon" : "summary", "too-large"}};
  size_t at = 0;
  int frames_since = -1;
  std::vector<std::string> seen;
  host::set_text_log(true);
  std::vector<std::string> drawn;
  run_preview([&](host::Context&) {
    if (at == std::size(steps)) return false;
    const Step& s = steps[at];
    if (frames_since < 0) {
      EXPECT_TRUE(show({s.path}));
      frames_since = 0;
      host::clear_text_log();
      return true;
    }
    std::string state = debug_state();
    if (state != s.state) {
      if (state != "loading" && (seen.empty() || seen.back() != state)) seen.push_back(state);
      return true;
    }
    // A few frames of the preview drawn with it.
    if (++frames_since < 6) return true;
    for (auto& t : host::text_log()) drawn.push_back(s.shot + ": " + t);
    // The window manager knows the window by the item's name too.
    if (tvltest::have_tool("xwininfo")) {
      std::string name = std::filesystem::path(s.path).filename().string();
      EXPECT_NE(tvltest::shell_output("xwininfo -name '" + name + "'").find("IsViewable"), std::string::npos) << name;
    }
    if (shots) {
      std::string cmd = fmt::format("import -window root '{}/preview-{}.png'", shots, s.shot);
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    ++at;
    frames_since = -1;
    return true;
  }, [&] {
    if (at >= std::size(steps)) return std::string("the last frames");
    return fmt::format("the state \"{}\" for {}, item {} of {}; states seen: {}", steps[at].state,
                       std::filesystem::path(steps[at].path).filename().string(), at + 1, std::size(steps),
                       fmt::join(seen, ", "));
  });
  host::set_text_log(false);
  EXPECT_EQ(at, std::size(steps)) << "states seen: " << fmt::format("{}", fmt::join(seen, ", "));
  auto has = [&](const std::string& s) { return std::find(drawn.begin(), drawn.end(), s) != drawn.end(); };
  // The item's name is the title, drawn by the window itself.
  EXPECT_TRUE(has("image: photo.png")) << fmt::format("{}", fmt::join(drawn, " | "));
  EXPECT_TRUE(has("text: long.txt"));
  EXPECT_TRUE(has("too-large: 34.7 KB") || std::any_of(drawn.begin(), drawn.end(), [](const std::string& t) {
                return t.starts_with("too-large: 34.7 KB  ·  ");
              })) << fmt::format("{}", fmt::join(drawn, " | "));
}

// A photograph of 3000 × 2000 is decoded to fit the room the window gives
// it, not at its size, and again, larger, when the window grows; the
// window says the picture's own size. With TVL_PREVIEW_SHOTS set, both are
// photographed there.
TEST(GlfwHost, APhotographIsDecodedToTheWindowAndAgainWhenItGrows) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  tvltest::TempDir dir("qlphoto");
  const std::string jpeg = dir.file("photo.jpg");
  {
    const int w = 3000, h = 2000;
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &px[(size_t(y) * w + x) * 3];
        bool hill = y > h * 11 / 20 + (x % 600 < 300 ? x % 300 : 300 - x % 300) / 3;
        p[0] = uint8_t(hill ? 70 + x * 60 / w : 90 + y * 60 / h), p[1] = uint8_t(hill ? 130 : 150 + y * 50 / h),
        p[2] = uint8_t(hill ? 50 : 230);
        if ((x / 100 + y / 100) % 2 == 0 && y < 300) p[0] = p[1] = p[2] = 250;  // a band of squares: edges
      }
    ASSERT_TRUE(stbi_write_jpg(jpeg.c_str(), w, h, 3, px.data(), 85));
  }
  const char* shots = std::getenv("TVL_PREVIEW_SHOTS");
  std::pair<int, int> first{0, 0}, grown{0, 0};
  int phase = 0, frames = 0;
  run_preview([&](host::Context& ctx) {
    auto tex = debug_texture_size();
    switch (phase) {
      case 0:
        EXPECT_TRUE(show({jpeg}));
        phase = 1;
        return true;
      case 1:
        if (debug_state() != "image 3000x2000" || tex.first == 0 || ++frames < 6) return true;
        first = tex;
        if (shots) {
          EXPECT_EQ(std::system(fmt::format("import -window root '{}/preview-photo.png'", shots).c_str()), 0);
        }
        ctx.send_command(kPreviewViewport, host::Command::inner_size(1300, 850));
        phase = 2;
        frames = 0;
        return true;
      case 2:
        // Until it has been decoded again for the larger room.
        if (tex.first <= first.first || ++frames < 6) return ++frames < 3000;
        grown = tex;
        if (shots) {
          EXPECT_EQ(std::system(fmt::format("import -window root '{}/preview-photo-grown.png'", shots).c_str()), 0);
        }
        return false;
    }
    return false;
  }, [&] {
    if (phase == 1) return std::string("the photograph shown as \"image 3000x2000\" with its texture");
    return fmt::format("a texture wider than {}×{} once the window was made 1300×850", first.first, first.second);
  });
  const platform::preview::Room room = preview::image_room(preview::builder().width, preview::builder().height);
  // The first fits the window's room, its shape kept: a quarter of the
  // picture's pixels or fewer.
  EXPECT_LE(first.first, room.w);
  EXPECT_LE(first.second, room.h);
  EXPECT_GT(first.first, room.w / 2);
  EXPECT_NEAR(double(first.first) / first.second, 1.5, 0.02);
  // The second fits the grown room.
  EXPECT_GT(grown.first, first.first);
  EXPECT_LE(grown.first, 1300);
  EXPECT_GT(grown.first, 1000);
  EXPECT_NEAR(double(grown.first) / grown.second, 1.5, 0.02);
}

}  // namespace
}  // namespace tovalo_app::ui::quicklook
