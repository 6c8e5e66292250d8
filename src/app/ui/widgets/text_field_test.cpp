// Every text field of the windows, typed into with characters the first
// atlas lacks: they draw with their own glyphs once the atlas has grown,
// as names in the lists do, never as the fallback glyph.
#include "app/ui/widgets/text_field.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "app/i18n/i18n.h"
#include "app/ui/host/headless.h"
#include "app/ui/palette/palette.h"
#include "app/ui/results/results.h"
#include "app/ui/settings/folder_browser.h"
#include "testing/app/test_support.h"
#include "testing/temp_dir.h"

namespace tovalo_app::ui {
namespace {

using namespace std::chrono_literals;

// Rare ideographs, outside the common ones the atlas bakes.
constexpr const char* kTyped = "鸥鳟";

// One window with its field: how a frame draws it, how the field gets the
// keyboard, and what it holds.
struct Field {
  std::function<void(host::Frame&)> draw;
  std::function<void()> focus;
  std::function<std::string()> text;
};

struct Case {
  const char* name;
  std::function<Field(host::Headless&, tvltest::TempDir&)> make;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct TextFieldTest : ::testing::TestWithParam<Case> {};

TEST_P(TextFieldTest, TypedCharactersTheAtlasLackedDrawWithTheirOwnGlyphs) {
  host::Headless h(800, 600, host::FontOptions{.system_fonts = true, .cjk = true, .common_ideographs = false});
  auto& names = h.fonts().loaded_names;
  if (!std::count(names.begin(), names.end(), "Noto Sans CJK SC")) GTEST_SKIP() << "Noto Sans CJK SC is not installed";
  i18n::set_current(i18n::Lang::En);
  tvltest::TempDir dir("text-field");
  Field f = GetParam().make(h, dir);
  auto frame = [&] { h.frame([&](host::Frame& fr) { f.draw(fr); }); };
  frame();
  frame();
  f.focus();
  h.type(kTyped);
  frame();
  ASSERT_NE(f.text().find(kTyped), std::string::npos) << f.text();
  // The atlas grows between frames; a few frames, as the host draws them.
  for (int i = 0; i < 4; ++i) frame();
  EXPECT_EQ(h.fallback_glyphs_drawn(), 0u) << f.text();
  i18n::set_current(i18n::Lang::ZhHans);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, TextFieldTest,
    ::testing::Values(
        Case{"Palette",
             [](host::Headless& h, tvltest::TempDir&) {
               auto p = std::make_shared<palette::PaletteState>(h.ctx_ptr(), "/nonexistent", host::viewport_id("palette"),
                                                                std::nullopt);
               p->dispatcher = [](session::Dispatch) {};
               p->mouse_down = [] { return false; };
               p->contains_mouse = [] { return true; };
               p->last_space = [] { return std::optional<platform::SpaceChange>(); };
               return Field{[p](host::Frame& f) { p->draw(f); }, [] {}, [p] { return p->input; }};
             }},
        Case{"FullWindow",
             [](host::Headless& h, tvltest::TempDir&) {
               auto s = std::make_shared<results::ResultsState>(h.ctx_ptr(), "/nonexistent");
               s->dispatcher = [](session::Dispatch) {};
               s->status_fetcher = [] {};
               s->restarter = [] {};
               host::Context* ctx = &h.ctx();
               return Field{[s, ctx](host::Frame& f) { s->draw(*ctx, f); }, [] {}, [s] { return s->query; }};
             }},
        Case{"FolderBrowser",
             [](host::Headless& h, tvltest::TempDir& dir) {
               auto b = std::make_shared<settings::FolderBrowser>();
               b->open(dir.path());
               EXPECT_TRUE(tvltest::app::poll_until([&] { return b->loaded(); }, 10s));
               host::Headless* hp = &h;
               auto draw = [b](host::Frame& f) { b->draw(f); };
               // A click in the path field gives it the keyboard.
               auto focus = [b, hp, draw] {
                 host::Rect r = b->hits().field;
                 float x = r.x + r.w - 4, y = r.y + r.h / 2;
                 hp->mouse(x, y, true);
                 hp->frame(draw);
                 hp->mouse(x, y, false);
                 hp->frame(draw);
               };
               return Field{draw, focus, [b] { return b->field(); }};
             }}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tovalo_app::ui
