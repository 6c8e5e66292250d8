#include "app/ui/settings/settings_controls.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/hotkey/hotkey_spec.h"
#include "app/hotkey/x11_keycode_names.h"
#include "app/i18n/i18n.h"
#include "app/ui/host/headless.h"

namespace tovalo_app::ui::settings_view {
namespace {

using host::Key;
using host::Mods;
using hotkey::HotkeySlot;

TEST(SettingsColorsTest, PremultipliedBytesReachImGuiAsStraightAlpha) {
  SettingsColors light = SettingsColors::make(false), dark = SettingsColors::make(true);
  EXPECT_EQ(im(light.card_fill), IM_COL32(0, 0, 0, 5));
  // (10, 10, 10, 10) premultiplied is white at 10/255.
  EXPECT_EQ(im(dark.card_fill), IM_COL32(255, 255, 255, 10));
  EXPECT_EQ(im(dark.selected_fill), IM_COL32(255, 255, 255, 41));
  EXPECT_EQ(im(light.accent), IM_COL32(0, 122, 255, 255));
  EXPECT_EQ(im(dark.error), IM_COL32(248, 113, 113, 255));
  EXPECT_EQ(light.on_accent, dark.on_accent);
}

TEST(SettingsColorsTest, ScalingRoundsHalfUpAndCapsEveryByteAlphaIncluded) {
  struct Case {
    Rgba in;
    float f;
    Rgba out;
  } cases[] = {
      {{0, 0, 0, 10}, 1.15f, {0, 0, 0, 12}},      // 11.5 rounds up
      {{0, 0, 0, 10}, 2, {0, 0, 0, 20}},
      {{0, 122, 255, 255}, 1.15f, {0, 140, 255, 255}},  // capped
      {{0, 122, 255, 255}, 0.85f, {0, 104, 217, 217}},
      {{75, 85, 99, 255}, 0.5f, {38, 43, 50, 128}},  // dimmed
      {{0, 0, 0, 51}, 0.3f, {0, 0, 0, 15}},
  };
  for (const auto& c : cases) EXPECT_EQ(scaled(c.in, c.f), c.out) << c.f;
  EXPECT_EQ(dimmed({75, 85, 99, 255}), (Rgba{38, 43, 50, 128}));
}

TEST(Keycaps, CentredWhenTheyFitElseFromTheLeftAndCutAfterTheLastThatFits) {
  host::Rect field{100, 0, 152, 28};
  struct Case {
    std::vector<float> widths;
    float first_x;
    size_t shown;
  } cases[] = {
      {{}, 176, 0},  // empty: nothing drawn
      {{30, 40}, 176 - 37, 2},  // 74 wide, centred on 176
      {{136}, 108, 1},  // exactly the room (152 − 16): centred, and it fits
      {{40, 40, 40, 40}, 108, 3},  // 172 > 136: from left + 8; the fourth would end past 244
      {{50, 50, 28.005f}, 108, 3},  // the third ends 0.005 past right − 8: within the tolerance
      {{50, 50, 29}, 108, 2},
      {{200}, 108, 0},  // even the first passes right − 8
  };
  for (const auto& c : cases) {
    KeycapLayout l = keycap_layout(c.widths, field);
    EXPECT_FLOAT_EQ(l.first_x, c.first_x) << c.widths.size();
    EXPECT_EQ(l.shown, c.shown) << c.widths.size();
  }
}

TEST(Keycaps, BothFieldsTakeTheWidthTheLongerBindingNeedsWithinTheirRoom) {
  host::Headless h;
  h.frame([&](host::Frame&) {
    std::vector<std::string> three{"Ctrl", "Alt", "P"}, five{"Ctrl", "Super", "Alt", "Shift", "K"};
    auto need = [](const std::vector<std::string>& keys) {
      float total = 0;
      for (float w : draw_keycaps(keys)) total += w;
      return total + 4 * float(keys.size() - 1) + 16;
    };
    ASSERT_GT(need(five), 152);
    EXPECT_EQ(keycap_field_width({three, {}}, 400), 152);
    EXPECT_EQ(keycap_field_width({three, five}, 400), need(five));
    EXPECT_EQ(keycap_field_width({five, three}, 400), need(five));
    // No more than the room, and never below the design's 152.
    EXPECT_EQ(keycap_field_width({five}, need(five) - 10), need(five) - 10);
    EXPECT_EQ(keycap_field_width({five}, 100), 152);
  });
}

TEST(Recording, ModifierBitsAreTheBindingsOwn) {
  EXPECT_EQ(modifier_bits(Mods{.ctrl = true}), hotkey::kCommand);
  EXPECT_EQ(modifier_bits(Mods{.super = true}), hotkey::kControl);
  EXPECT_EQ(modifier_bits(Mods{.alt = true}), hotkey::kAlt);
  EXPECT_EQ(modifier_bits(Mods{.shift = true}), hotkey::kShift);
  EXPECT_EQ(modifier_bits(Mods{true, true, true, true}), 0x2000u | 0x8u | 0x1u | 0x200u);
}

hotkey::HotkeySpec spec(uint32_t mods, std::string_view code) { return *hotkey::HotkeySpec::make(mods, code); }

TEST(Recording, RecordedKeysBecomeCommitsResetsCancelsOrNotes) {
  i18n::set_current(i18n::Lang::En);
  hotkey::HotkeySnapshot hk;
  hk.palette = hotkey::kPaletteDefaults[0];
  hk.window = hotkey::kWindowDefault;  // Alt+Shift+F
  using hotkey::kAlt, hotkey::kShift, hotkey::kCommand, hotkey::kControl;
  struct Case {
    HotkeySlot slot;
    RecordedKey key;
    SettingsAction want;
  } cases[] = {
      // Shift alone would take a typed character from every program; it is
      // enough only for keys that type nothing.
      {HotkeySlot::Palette, {Key::K, 0, kShift}, SetRecordingNote{HotkeySlot::Palette, "A modifier key is required"}},
      {HotkeySlot::Palette, {Key::Digit7, 0, kShift}, SetRecordingNote{HotkeySlot::Palette, "A modifier key is required"}},
      {HotkeySlot::Palette, {Key::Slash, 0, kShift}, SetRecordingNote{HotkeySlot::Palette, "A modifier key is required"}},
      {HotkeySlot::Palette, {Key::Space, 0, kShift}, SetRecordingNote{HotkeySlot::Palette, "A modifier key is required"}},
      {HotkeySlot::Palette, {Key::F5, 0, kShift}, CommitHotkey{HotkeySlot::Palette, spec(kShift, "F5")}},
      {HotkeySlot::Palette, {Key::PageUp, 0, kShift}, CommitHotkey{HotkeySlot::Palette, spec(kShift, "PageUp")}},
      {HotkeySlot::Palette, {Key::K, 0, kShift | kCommand}, CommitHotkey{HotkeySlot::Palette, spec(kShift | kCommand, "KeyK")}},
      {HotkeySlot::Palette, {Key::C, 0, kCommand}, CommitHotkey{HotkeySlot::Palette, spec(kCommand, "KeyC")}},
      {HotkeySlot::Window, {Key::Space, 0, kControl | kAlt}, CommitHotkey{HotkeySlot::Window, spec(kControl | kAlt, "Space")}},
      {HotkeySlot::Palette, {Key::Left, 0, kAlt}, CommitHotkey{HotkeySlot::Palette, spec(kAlt, "ArrowLeft")}},
      {HotkeySlot::Palette, {Key::F12, 0, kAlt}, CommitHotkey{HotkeySlot::Palette, spec(kAlt, "F12")}},
      {HotkeySlot::Palette, {Key::Escape, 0, 0}, CancelRecording{}},
      {HotkeySlot::Palette, {Key::Escape, 0, kCommand | kShift}, CancelRecording{}},
      {HotkeySlot::Window, {Key::Backspace, 0, 0}, ResetHotkey{HotkeySlot::Window}},
      {HotkeySlot::Window, {Key::Backspace, 0, kAlt}, ResetHotkey{HotkeySlot::Window}},
      {HotkeySlot::Palette, {Key::Delete, 0, kCommand}, ResetHotkey{HotkeySlot::Palette}},
      // F13 and the like reach us as a key the window library leaves unnamed.
      {HotkeySlot::Palette, {Key::Other, 0, kCommand}, SetRecordingNote{HotkeySlot::Palette, "Unsupported key"}},
      {HotkeySlot::Palette, {Key::Insert, 0, kCommand}, SetRecordingNote{HotkeySlot::Palette, "Unsupported key"}},
      {HotkeySlot::Palette, {Key::K, 0, 0}, SetRecordingNote{HotkeySlot::Palette, "A modifier key is required"}},
      // An unsupported key says so before the missing modifier.
      {HotkeySlot::Palette, {Key::Other, 0, 0}, SetRecordingNote{HotkeySlot::Palette, "Unsupported key"}},
      {HotkeySlot::Palette, {Key::F, 0, kAlt | kShift},
       SetRecordingNote{HotkeySlot::Palette, "This shortcut is already used for another feature"}},
      {HotkeySlot::Window, {Key::Space, 0, kAlt},
       SetRecordingNote{HotkeySlot::Window, "This shortcut is already used for another feature"}},
      // The slot's own binding again is no conflict.
      {HotkeySlot::Window, {Key::F, 0, kAlt | kShift}, CommitHotkey{HotkeySlot::Window, hotkey::kWindowDefault}},
      // A combination the input method took is another program's; what
      // Escape and Backspace do stays.
      {HotkeySlot::Palette, {Key::J, 0, kCommand | kAlt, true},
       SetRecordingNote{HotkeySlot::Palette,
                        "Registration failed (it may be in use by the system or another app): 已被输入法占用"}},
      {HotkeySlot::Palette, {Key::Escape, 0, kCommand | kAlt, true}, CancelRecording{}},
      {HotkeySlot::Palette, {Key::K, 0, 0, true}, SetRecordingNote{HotkeySlot::Palette, "A modifier key is required"}},
  };
  for (const auto& c : cases) {
    SettingsAction got = recorded_key_action(c.slot, c.key, hk);
    EXPECT_EQ(got.index(), c.want.index()) << host::code_name(c.key.key) << " " << c.key.modifiers;
    if (auto* w = std::get_if<CommitHotkey>(&c.want)) {
      auto* g = std::get_if<CommitHotkey>(&got);
      ASSERT_TRUE(g);
      EXPECT_EQ(g->slot, w->slot);
      EXPECT_EQ(g->binding, w->binding) << host::code_name(c.key.key);
      EXPECT_EQ(g->binding.id, (g->binding.modifiers << 16) | g->binding.key);
    }
    if (auto* w = std::get_if<SetRecordingNote>(&c.want)) {
      auto* g = std::get_if<SetRecordingNote>(&got);
      ASSERT_TRUE(g);
      EXPECT_EQ(g->slot, w->slot);
      EXPECT_EQ(g->text, w->text);
    }
    if (auto* w = std::get_if<ResetHotkey>(&c.want)) { EXPECT_EQ(std::get<ResetHotkey>(got).slot, w->slot); }
  }
  // Notes are in the language of the moment they are made.
  i18n::set_current(i18n::Lang::ZhHans);
  auto zh = recorded_key_action(HotkeySlot::Palette, {Key::K, 0, 0}, hk);
  EXPECT_EQ(std::get<SetRecordingNote>(zh).text, "需包含修饰键");
  zh = recorded_key_action(HotkeySlot::Palette, {Key::Other, 0, kAlt}, hk);
  EXPECT_EQ(std::get<SetRecordingNote>(zh).text, "不支持该键");
  zh = recorded_key_action(HotkeySlot::Palette, {Key::F, 0, kAlt | kShift}, hk);
  EXPECT_EQ(std::get<SetRecordingNote>(zh).text, "该快捷键已用于另一个功能");
}

TEST(Recording, TheLayoutsKeyForTheKeycodeWinsOverTheWindowLibrarysName) {
  i18n::set_current(i18n::Lang::En);
  // X keycode 45 is K on a US layout; the window library named it J here
  // (as it would by place on another layout). Without a display the
  // keycode cannot be read and the library's name stands.
  const int keycode = 45;
  std::optional<std::string> code = hotkey::code_for_keycode(keycode);
  SettingsAction got = recorded_key_action(HotkeySlot::Palette, {Key::J, keycode, hotkey::kAlt}, {});
  if (!code) {
    EXPECT_EQ(std::get<CommitHotkey>(got).binding, spec(hotkey::kAlt, "KeyJ"));
  } else if (code->empty()) {
    EXPECT_EQ(std::get<SetRecordingNote>(got).text, "Unsupported key");
  } else {
    EXPECT_EQ(std::get<CommitHotkey>(got).binding, spec(hotkey::kAlt, *code));
  }
  // A keycode of 0 means the library had none: its name is used.
  got = recorded_key_action(HotkeySlot::Palette, {Key::J, 0, hotkey::kAlt}, {});
  EXPECT_EQ(std::get<CommitHotkey>(got).binding, spec(hotkey::kAlt, "KeyJ"));
  i18n::set_current(i18n::Lang::ZhHans);
}

host::KeyEvent press(Key k, Mods m = {}, bool repeat = false) { return host::KeyEvent{k, -1, m, true, repeat}; }
host::KeyEvent release(Key k) { return host::KeyEvent{k, -1, {}, false}; }

TEST(Recording, TheFirstRealPressIsTakenAndEveryPressAndTextLeavesTheFrame) {
  host::Headless h;
  struct Case {
    std::vector<host::KeyEvent> keys;
    std::vector<std::string> texts;
    Mods held;
    std::optional<RecordedKey> want;
  } cases[] = {
      // Shift alone records nothing.
      {{press(Key::ShiftLeft, {.shift = true})}, {}, {.shift = true}, std::nullopt},
      {{press(Key::ShiftLeft, {.shift = true}), press(Key::K, {.shift = true})}, {"K"}, {.shift = true},
       RecordedKey{Key::K, 0, hotkey::kShift}},
      // A repeat is no new press; the later candidate of a frame is dropped.
      {{press(Key::J, {.ctrl = true}, true), press(Key::K, {.ctrl = true}), press(Key::L, {.ctrl = true})},
       {},
       {.ctrl = true},
       RecordedKey{Key::K, 0, hotkey::kCommand}},
      // Alt+Space typed as text only (a no-break space from the layout).
      {{}, {"\u00A0"}, {.alt = true}, RecordedKey{Key::Space, 0, hotkey::kAlt}},
      {{}, {" "}, {.shift = true, .alt = true}, RecordedKey{Key::Space, 0, hotkey::kAlt | hotkey::kShift}},
      // Without Alt a typed space is only text.
      {{}, {" "}, {}, std::nullopt},
      {{release(Key::K)}, {}, {}, std::nullopt},
  };
  // What the input method took, when nothing else was pressed.
  for (bool other_press : {false, true}) {
    h.frame([&](host::Frame&) {
      std::vector<host::KeyEvent> keys;
      if (other_press) keys.push_back(press(Key::K, {.ctrl = true}));
      host::Frame f(host::kRoot, {}, keys, 0);
      f.set_taken({press(Key::J, {.ctrl = true, .alt = true})});
      RecordedKey want = other_press ? RecordedKey{Key::K, 0, hotkey::kCommand}
                                     : RecordedKey{Key::J, 0, hotkey::kCommand | hotkey::kAlt, true};
      EXPECT_EQ(take_recorded_key(f), want);
    });
  }
  for (const auto& c : cases) {
    std::vector<host::KeyEvent> keys = c.keys;
    keys.push_back(release(Key::A));
    h.frame([&](host::Frame&) {
      host::Frame f(host::kRoot, {}, keys, 0);
      f.set_texts(c.texts);
      f.set_held(c.held);
      ImGui::GetIO().AddInputCharactersUTF8("x");
      EXPECT_EQ(take_recorded_key(f), c.want) << c.keys.size() << " " << c.texts.size();
      // Only releases stay, in their order.
      for (const auto& k : f.keys()) EXPECT_FALSE(k.pressed);
      ASSERT_FALSE(f.keys().empty());
      EXPECT_EQ(f.keys().back().key, Key::A);
      EXPECT_TRUE(f.texts().empty());
      EXPECT_EQ(ImGui::GetIO().InputQueueCharacters.Size, 0);
    });
  }
}

}  // namespace
}  // namespace tovalo_app::ui::settings_view
