// The atlas with the installed fonts: names from many scripts draw with
// their own glyphs after the atlas has grown, never as the fallback glyph.
#include "app/ui/host/fonts.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>

#include "app/i18n/i18n.h"
#include "app/tray/tray.h"
#include "app/ui/host/headless.h"
#include "app/ui/palette/palette.h"

namespace tovalo_app::ui::palette {
namespace {

using namespace std::chrono_literals;

// Names a user's disk holds: ten scripts and a few rare ideographs.
const char* const kNames[] = {
    "Łódź i Gdańsk.txt", "İstanbul.md",  "Αθήνα.pdf",    "Москва.doc",  "Tiếng Việt.txt",
    "서울 지도.png",     "饕餮与龘.txt", "עברית.txt",    "ภาษาไทย.txt", "नमस्ते.txt",
    "مرحبا.txt",         "カタカナ.txt",
};

host::FontOptions quick_system_fonts() {
  // The common ideographs take a second to bake and none of these needs them.
  return host::FontOptions{.system_fonts = true, .cjk = true, .common_ideographs = false};
}

bool have_fonts(host::Headless& h) {
  auto& names = h.fonts().loaded_names;
  return std::count(names.begin(), names.end(), "DejaVu Sans") && std::count(names.begin(), names.end(), "Noto Sans CJK SC");
}

TEST(FontAtlas, TheFirstAtlasHoldsEveryCatalogueCharacter) {
  auto fonts = host::Fonts::build(quick_system_fonts());
  if (fonts->loaded_names.size() < 2) GTEST_SKIP() << "DejaVu Sans or Noto Sans CJK SC is not installed";
  for (host::CodePoint cp : host::catalogue_code_points())
    EXPECT_TRUE(fonts->proportional[1].second->FindGlyphNoFallback(cp)) << std::hex << cp;
  EXPECT_TRUE(fonts->proportional[1].second->FindGlyphNoFallback(u'擎'));
  EXPECT_TRUE(fonts->proportional[1].second->FindGlyphNoFallback(u'拷'));
}

// The first atlas, as the host builds it before the common ideographs
// join: every text of the application's own draws from it at the first
// frame, in both languages.
TEST(FontAtlas, TheFirstFrameDrawsEveryOwnTextWithoutTheFallbackGlyph) {
  for (auto lang : {i18n::Lang::ZhHans, i18n::Lang::En}) {
    SCOPED_TRACE(int(lang));
    host::Headless h(900, 700, quick_system_fonts());
    if (!have_fonts(h)) GTEST_SKIP() << "DejaVu Sans or Noto Sans CJK SC is not installed";
    i18n::set_current(lang);
    PaletteState p(h.ctx_ptr(), "/nonexistent", host::viewport_id("palette"), std::nullopt);
    p.dispatcher = [](session::Dispatch) {};
    p.mouse_down = [] { return false; };
    p.contains_mouse = [] { return true; };
    p.last_space = [] { return std::optional<platform::SpaceChange>(); };
    h.frame([&](host::Frame& f) {
      p.draw(f);
      ImDrawList* dl = ImGui::GetForegroundDrawList();
      for (size_t n = 0; n < i18n::kCatalogSize; ++n) {
        std::string_view text = i18n::entry(lang, n);
        // The tray menu's entries (a tick is drawn, not a glyph), its gaps
        // line.
        host::draw_text(dl, 16, 0, 0, 0xFFFFFFFF, text);
        host::draw_text(dl, 13, 0, 0, 0xFFFFFFFF, text);
        host::draw_text(dl, 22, 0, 0, 0xFFFFFFFF, text);
      }
      host::draw_text(dl, 16, 0, 0, 0xFFFFFFFF, tray::gaps_text({3, 31}));
      // Keycaps and arrows of the palette's hints and the result window.
      host::draw_text(dl, 13, 0, 0, 0xFFFFFFFF, "↵ ← → ↑ ↓ × ‖ …");
    });
    EXPECT_EQ(h.fallback_glyphs_drawn(), 0u);
    EXPECT_FALSE(host::take_growth());
  }
  i18n::set_current(i18n::Lang::ZhHans);
}

TEST(FontAtlas, NamesOfTenScriptsAndTypedCyrillicDrawWithoutTheFallbackGlyph) {
  host::Headless h(700, 900, quick_system_fonts());
  if (!have_fonts(h)) GTEST_SKIP() << "DejaVu Sans or Noto Sans CJK SC is not installed";
  i18n::set_current(i18n::Lang::En);
  PaletteState p(h.ctx_ptr(), "/nonexistent", host::viewport_id("palette"), std::nullopt);
  std::vector<session::Dispatch> sent;
  p.dispatcher = [&](session::Dispatch d) { sent.push_back(d); };
  p.mouse_down = [] { return false; };
  p.contains_mouse = [] { return true; };
  p.last_space = [] { return std::optional<platform::SpaceChange>(); };
  auto frame = [&] { h.frame([&](host::Frame& f) { p.draw(f); }); };
  frame();
  frame();
  h.type("Москва");
  frame();
  p.tick(host::Clock::now() + 100ms);
  ASSERT_FALSE(sent.empty());
  std::vector<protocol::HitEntry> hits;
  for (const char* n : kNames) hits.push_back(protocol::HitEntry{n, std::string("/home/u/Загрузки/") + n, {}, {}, false});
  uint32_t total = uint32_t(hits.size());
  p.results_tx.send(QueryResult{OkPayload{std::move(hits), total, false, 1, 1, "relevance", {}},
                                EngineStatus{"ready", 10, {}, 0}, sent.back().generation});
  p.tick(host::Clock::now() + 1s);
  frame();
  // The first frame with the new names lacks their glyphs; the atlas grows
  // after it.
  EXPECT_GT(h.fallback_glyphs_drawn(), 0u);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(h.fallback_glyphs_drawn(), 0u);
  for (const char* n : kNames) EXPECT_TRUE(h.drew_text(n)) << n;
  EXPECT_EQ(p.input, "Москва");
  i18n::set_current(i18n::Lang::ZhHans);
}

TEST(FontAtlas, ACharacterNoFaceHasIsAskedForOnce) {
  host::Headless h(700, 600, quick_system_fonts());
  if (!have_fonts(h)) GTEST_SKIP() << "DejaVu Sans or Noto Sans CJK SC is not installed";
  // A private-use code point: no installed face draws it.
  h.frame([&](host::Frame&) { host::note_text("\xEE\x80\x80"); });
  h.frame([&](host::Frame&) { host::note_text("\xEE\x80\x80"); });
  EXPECT_FALSE(host::take_growth());
  EXPECT_TRUE(h.fonts().known.test(0xE000));
  // ASCII and characters already there never ask.
  host::note_text("plain 引擎未运行");
  EXPECT_FALSE(host::take_growth());
}

}  // namespace
}  // namespace tovalo_app::ui::palette
