#include "app/hotkey/hotkey_spec.h"

#include <gtest/gtest.h>

namespace {

using namespace tovalo_app::hotkey;
using tovalo_app::ui::hotkey_keys::display_keys;

HotkeySpec spec(uint32_t mods, std::string_view code) { return *HotkeySpec::make(mods, code); }

TEST(HotkeySpec, DefaultsHaveTheRegistryIds) {
  EXPECT_EQ(kPaletteDefaults[0].id, 65598u);
  EXPECT_EQ(kPaletteDefaults[0].id, 0x1003Eu);
  EXPECT_EQ(kPaletteDefaults[1].id, 0x201003Eu);
  EXPECT_EQ(kPaletteDefaults[2].id, 0x209003Eu);
  EXPECT_EQ(kWindowDefault.id, 33619992u);
  EXPECT_EQ(spec(kAlt | kShift, "KeyF"), kWindowDefault);
}

TEST(HotkeySpec, SeventyAcceptedKeys) {
  size_t n = 0;
  for (size_t i = 0; i < key_codes().size(); ++i) n += is_accepted_key(static_cast<uint16_t>(i));
  EXPECT_EQ(n, 70u);
  EXPECT_TRUE(is_accepted_key(*key_index("F12")));
  EXPECT_FALSE(is_accepted_key(*key_index("F13")));
  EXPECT_FALSE(is_accepted_key(*key_index("Escape")));
  EXPECT_FALSE(is_accepted_key(*key_index("IntlBackslash")));
}

TEST(HotkeySpec, ShiftAloneIsEnoughOnlyForKeysThatTypeNothing) {
  const struct {
    uint32_t mods;
    std::string_view code;
    bool suffice;
  } cases[] = {
      {0, "KeyK", false},          {0, "F5", false},           {kShift, "KeyK", false},
      {kShift, "Digit1", false},   {kShift, "Space", false},   {kShift, "Comma", false},
      {kShift, "Backquote", false}, {kShift, "Slash", false},  {kShift, "F5", true},
      {kShift, "ArrowUp", true},   {kShift, "Home", true},     {kShift, "Enter", true},
      {kShift | kAlt, "KeyK", true}, {kCommand, "KeyK", true}, {kControl, "Space", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(modifiers_suffice(c.mods, *key_index(c.code)), c.suffice) << c.mods << " " << c.code;
}

struct ParseCase {
  std::string text;
  std::optional<HotkeySpec> want;
};

TEST(HotkeySpec, ReadsTheTextForm) {
  const ParseCase cases[] = {
      {"alt+Space", spec(kAlt, "Space")},
      {"shift+alt+KeyF", spec(kShift | kAlt, "KeyF")},
      {" Alt + shift + keyf ", spec(kShift | kAlt, "KeyF")},
      {"option+ctrl+ArrowUp", spec(kAlt | kControl, "ArrowUp")},
      {"cmd+KeyK", spec(kCommand, "KeyK")},
      {"CommandOrControl+KeyK", spec(kCommand, "KeyK")},
      {"cmdorctrl+commandorctrl+cmdorcontrol+commandorcontrol+command+super+KeyK", spec(kCommand, "KeyK")},
      {"Space", spec(0, "Space")},
      {"super+F13", spec(kCommand, "F13")},
      {"alt+Spacebar", std::nullopt},
      {"alt+", std::nullopt},
      {"alt+shift", std::nullopt},
      {"", std::nullopt},
      {"alt+KeyA+KeyB", std::nullopt},
      {"KeyA+alt", std::nullopt},
      {"hyper+KeyA", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(HotkeySpec, WritesTheTextFormInFixedOrder) {
  EXPECT_EQ(to_text(kWindowDefault), "shift+alt+KeyF");
  EXPECT_EQ(to_text(kPaletteDefaults[0]), "alt+Space");
  EXPECT_EQ(to_text(spec(kAllModifiers, "Digit1")), "shift+control+alt+super+Digit1");
  for (const auto& s : {kWindowDefault, kPaletteDefaults[2], spec(kCommand, "BracketLeft")})
    EXPECT_EQ(*parse(to_text(s)), s);
}

struct GlyphCase {
  HotkeySpec spec;
  std::vector<std::string> want;
};

TEST(DisplayKeys, ModifiersInFixedOrderThenTheKey) {
  const GlyphCase cases[] = {
      {spec(0, "KeyA"), {"A"}},
      {spec(kAllModifiers, "KeyK"), {"Ctrl", "Super", "Alt", "Shift", "K"}},
      {kPaletteDefaults[0], {"Alt", "Space"}},
      {kWindowDefault, {"Alt", "Shift", "F"}},
      {spec(kAlt, "ArrowLeft"), {"Alt", "←"}},
      {spec(kAlt, "ArrowRight"), {"Alt", "→"}},
      {spec(kAlt, "ArrowUp"), {"Alt", "↑"}},
      {spec(kAlt, "ArrowDown"), {"Alt", "↓"}},
      {spec(kAlt, "Digit7"), {"Alt", "7"}},
      {spec(kAlt, "F5"), {"Alt", "F5"}},
      {spec(kAlt, "F12"), {"Alt", "F12"}},
      {spec(kAlt, "Backquote"), {"Alt", "`"}},
      {spec(kAlt, "Backslash"), {"Alt", "\\"}},
      {spec(kAlt, "Quote"), {"Alt", "'"}},
      {spec(kAlt, "BracketLeft"), {"Alt", "["}},
      {spec(kAlt, "Equal"), {"Alt", "="}},
      {spec(kAlt, "PageDown"), {"Alt", "PageDown"}},
      {spec(kAlt, "Enter"), {"Alt", "Enter"}},
      {spec(kAlt, "IntlBackslash"), {"Alt", "IntlBackslash"}},
  };
  for (const auto& c : cases) EXPECT_EQ(display_keys(c.spec), c.want) << to_text(c.spec);
  EXPECT_EQ(display_name(kPaletteDefaults[0]), "Alt+Space");
  EXPECT_EQ(display_name(kPaletteDefaults[1]), "Alt+Shift+Space");
  EXPECT_EQ(display_name(kPaletteDefaults[2]), "Super+Alt+Shift+Space");
  EXPECT_EQ(display_name(kWindowDefault), "Alt+Shift+F");
  EXPECT_EQ(display_name(spec(kCommand | kShift, "KeyK")), "Ctrl+Shift+K");
  EXPECT_EQ(display_name(spec(0, "F5")), "F5");
}

}  // namespace
