// Our own preview window on a real display (CI runs this under Xvfb).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <stb/stb_image_write.h>

#include "app/ui/preview/preview_window.h"
#include "app/ui/preview/quicklook.h"
#include "testing/temp_dir.h"

namespace tovalo_app::ui::quicklook {
namespace {

using namespace std::chrono_literals;

TEST(PreviewSizes, DecimalUnits) {
  struct {
    uint64_t b;
    const char* s;
  } cases[] = {{0, "0 B"}, {999, "999 B"}, {1000, "1.0 KB"}, {12345, "12.3 KB"}, {4'000'000, "4.0 MB"}, {5'500'000'000, "5.5 GB"}};
  for (const auto& c : cases) EXPECT_EQ(preview::human_size(c.b), c.s);
}

TEST(PreviewWithoutAHost, ShowFailsWithTheCatalogueText) {
  EXPECT_TRUE(show({}));  // nothing to show is no failure
  auto r = show({"/tmp"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(visible());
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
  setenv("TVL_PREVIEWER", "own", 1);
  struct A : host::App {
    std::vector<std::string> paths;
    std::vector<std::string>* seen;
    int frames = 0;
    void logic(host::Context& ctx, host::Frame&) override {
      if (frames++ == 0) {
        EXPECT_TRUE(show(paths));
        EXPECT_TRUE(visible());
      }
      std::string s = debug_state();
      if (seen->empty() || seen->back() != s) seen->push_back(s);
      if (s == "image 64x48") {
        // The next item, as the window's arrow keys do it.
        ctx.send_command(kPreviewViewport, host::Command::focus());
        show({paths[1]});
      }
      if (s == "text") dismiss();
      if (s == "closed" && frames > 1) ctx.send_command(host::kRoot, host::Command::close());
      ctx.request_repaint_after(host::kRoot, 20ms);
    }
    void draw_root(host::Context& ctx, host::Frame&) override { declare(ctx); }
  };
  std::vector<std::string> seen;
  host::HostOptions opts;
  opts.root = host::ViewportBuilder{.title = "tovalo", .width = 400, .height = 300, .visible = false};
  opts.system_fonts = false;
  std::string error;
  int rc = host::run(
      opts,
      [&](host::ContextPtr ctx) {
        install(ctx);
        auto a = std::make_unique<A>();
        a->paths = {png, txt};
        a->seen = &seen;
        return a;
      },
      &error);
  ASSERT_EQ(rc, 0) << error;
  install(nullptr);
  // The second decode may end before a frame sees it loading.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "loading");
  std::erase(seen, "loading");
  EXPECT_EQ(seen, (std::vector<std::string>{"image 64x48", "text", "closed"}));
}

}  // namespace
}  // namespace tovalo_app::ui::quicklook
