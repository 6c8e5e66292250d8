#include "app/ui/settings/settings_view.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>

#include "app/hotkey/hotkey_spec.h"
#include "app/i18n/i18n.h"
#include "app/ui/host/fonts.h"
#include "app/ui/host/headless.h"
#include "app/ui/settings/settings_controls.h"

namespace tovalo_app::ui::settings_view {
namespace {

using i18n::Text;
using host::Key;
using host::Mods;
using host::Rect;
using hotkey::HotkeySlot;
using Kind = RowKind::Kind;

template <class T>
size_t count_of(const std::vector<SettingsAction>& v) {
  size_t n = 0;
  for (const auto& a : v) n += std::holds_alternative<T>(a);
  return n;
}

SettingsData base_data() {
  SettingsData d;
  d.hotkeys.palette = hotkey::kPaletteDefaults[0];
  d.hotkeys.window = hotkey::kWindowDefault;
  d.hotkeys.palette_keys = hotkey_keys::display_keys(*d.hotkeys.palette);
  d.hotkeys.window_keys = hotkey_keys::display_keys(*d.hotkeys.window);
  d.excluded = {"~/Library", "node_modules"};
  d.check_updates = true;
  return d;
}

// ---- rows, notes and heights, without drawing ----

std::vector<Kind> kinds(const Card& c) {
  std::vector<Kind> k;
  for (const auto& r : c.rows) k.push_back(r.kind.kind);
  return k;
}

TEST(Cards, FiveCardsInOrderWithTheirRows) {
  i18n::set_current(i18n::Lang::En);
  SettingsData d = base_data();
  auto cards = build_cards(d, 15);
  ASSERT_EQ(cards.size(), 5u);
  EXPECT_EQ(cards[0].title, "Appearance");
  EXPECT_EQ(cards[1].title, "General");
  EXPECT_EQ(cards[2].title, "Index");
  EXPECT_EQ(cards[3].title, "About");
  EXPECT_EQ(cards[4].title, "External Disks");
  EXPECT_EQ(kinds(cards[0]), std::vector<Kind>{Kind::TextSize});
  EXPECT_EQ(kinds(cards[1]), (std::vector<Kind>{Kind::LaunchAtLogin, Kind::Language, Kind::QuickSearchShortcut,
                                                Kind::FullWindowShortcut}));
  EXPECT_EQ(kinds(cards[2]), (std::vector<Kind>{Kind::ExcludedHeader, Kind::ExcludedFolder, Kind::ExcludedFolder}));
  EXPECT_EQ(cards[2].rows[2].kind.index, 1u);
  EXPECT_EQ(cards[2].rows[2].kind.text, "node_modules");
  EXPECT_EQ(kinds(cards[3]), (std::vector<Kind>{Kind::Version, Kind::CheckUpdatesAtLaunch}));
  // Neither loaded nor busy: the header row alone.
  EXPECT_EQ(kinds(cards[4]), std::vector<Kind>{Kind::AutoIndexVolumes});
  // Heights: 44 ordinary, 52 the excluded header, 40 the list rows.
  EXPECT_EQ(cards[1].rows[0].height, 44);
  EXPECT_EQ(cards[2].rows[0].height, 52);
  EXPECT_EQ(cards[2].rows[1].height, 40);
  d.excluded.clear();
  cards = build_cards(d, 15);
  EXPECT_EQ(kinds(cards[2]), (std::vector<Kind>{Kind::ExcludedHeader, Kind::NoExcludedFolders}));
  EXPECT_EQ(cards[2].rows[1].height, 40);
  i18n::set_current(i18n::Lang::ZhHans);
  cards = build_cards(d, 15);
  EXPECT_EQ(cards[0].title, "外观");
  EXPECT_EQ(cards[4].title, "外接磁盘");
}

TEST(Cards, VolumeRowsMountedFirstThenExcludedOnesNotMounted) {
  i18n::set_current(i18n::Lang::En);
  struct Want {
    std::string name;
    bool on, mounted;
  };
  struct Case {
    std::vector<std::string> mounted, excluded;
    bool loaded, busy, auto_;
    std::vector<Want> rows;  // empty with `none`: the NoVolumes row
    bool none;
  } cases[] = {
      {{"Disk A", "Disk B"}, {"Disk B", "Old"}, true, false, true,
       {{"Disk A", true, true}, {"Disk B", false, true}, {"Old", false, false}}, false},
      // Automatic indexing off: every switch off.
      {{"Disk A", "Disk B"}, {"Old"}, true, false, false,
       {{"Disk A", false, true}, {"Disk B", false, true}, {"Old", false, false}}, false},
      {{}, {}, true, false, true, {}, true},
      // Busy before anything was loaded still lists what is known.
      {{"Disk A"}, {}, false, true, true, {{"Disk A", true, true}}, false},
      // Exact names: "disk a" is another volume.
      {{"Disk A"}, {"disk a"}, true, false, true, {{"Disk A", true, true}, {"disk a", false, false}}, false},
  };
  for (const auto& c : cases) {
    SettingsData d = base_data();
    d.volumes.mounted = c.mounted;
    d.volumes.excluded = c.excluded;
    d.volumes.loaded = c.loaded;
    d.volumes.busy = c.busy;
    d.volumes.auto_ = c.auto_;
    auto rows = build_cards(d, 15)[4].rows;
    ASSERT_EQ(rows.size(), 1 + (c.none ? 1 : c.rows.size())) << c.mounted.size();
    if (c.none) { EXPECT_EQ(rows[1].kind.kind, Kind::NoVolumes); }
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const RowKind& k = rows[i + 1].kind;
      EXPECT_EQ(k.kind, Kind::Volume);
      EXPECT_EQ(k.text, c.rows[i].name);
      EXPECT_EQ(k.on, c.rows[i].on) << k.text;
      EXPECT_EQ(k.mounted, c.rows[i].mounted) << k.text;
      EXPECT_EQ(rows[i + 1].height, 40);
    }
  }
  RowKind old{Kind::Volume, 0, "Old", false, false};
  EXPECT_EQ(volume_label(old), "Old（Not mounted）");
  i18n::set_current(i18n::Lang::ZhHans);
  EXPECT_EQ(volume_label(old), "Old（未挂载）");
  old.mounted = true;
  EXPECT_EQ(volume_label(old), "Old");
}

TEST(Cards, NotesUnderTheirRowsAndTheHeightTheyAdd) {
  i18n::set_current(i18n::Lang::En);
  const float H = 15;
  SettingsData d = base_data();
  auto plain = build_cards(d, H);
  for (const auto& card : plain)
    for (const auto& r : card.rows) EXPECT_EQ(r.note_height, 0) << int(r.kind.kind);

  // A shortcut row with its rejection note, the hotkey's note and the hint.
  d.recording = HotkeySlot::Window;
  d.recording_note = {HotkeySlot::Window, "Unsupported key"};
  d.hotkeys.window_note = hotkey::HotkeyNote{hotkey::HotkeyNote::Kind::Unavailable, "Alt+Shift+F", "", ""};
  auto cards = build_cards(d, H);
  const GroupRow& w = cards[1].rows[3];
  EXPECT_EQ(w.error_note, "Unsupported key");
  EXPECT_EQ(w.info_note, d.hotkeys.window_note->text());
  EXPECT_EQ(w.hint_note, "Press Esc or click elsewhere to cancel recording; Backspace restores the default");
  EXPECT_EQ(w.note_height, 3 * H + kNoteBottom);
  // The other shortcut row carries none of them.
  EXPECT_EQ(cards[1].rows[2].note_height, 0);

  struct Case {
    std::function<void(SettingsData&)> set;
    size_t card, row;
    std::optional<std::string> red, grey;
  } cases[] = {
      {[](SettingsData& d) { d.save_failed = true; }, 0, 0, "Failed to save settings", std::nullopt},
      {[](SettingsData& d) { d.login_awaiting_approval = true; }, 1, 0, std::nullopt,
       "Registered. It starts when you log in."},
      // An error hides the approval note: one note at most.
      {[](SettingsData& d) {
         d.login_awaiting_approval = true;
         d.autostart_error = settings::AutostartError{settings::AutostartError::Kind::SetFailed};
       },
       1, 0, "Failed to set Launch at Login", std::nullopt},
      {[](SettingsData& d) { d.language_save_failed = true; }, 1, 1,
       "Language changed, but the settings could not be saved", std::nullopt},
      {[](SettingsData& d) { d.exclude_busy = d.exclude_loading = true; }, 2, 0, std::nullopt, "Loading…"},
      {[](SettingsData& d) { d.exclude_busy = true; }, 2, 0, std::nullopt, "Rescanning…"},
      {[](SettingsData& d) {
         d.exclude_busy = true;
         d.exclude_error = settings::ExcludeError{settings::ExcludeError::Kind::Daemon, "boom"};
       },
       2, 0, "boom", "Rescanning…"},
      {[](SettingsData& d) { d.exclude_error = settings::ExcludeError{settings::ExcludeError::Kind::WorkerExited}; },
       2, 0, "Excluded folders worker exited unexpectedly (no result)", std::nullopt},
      {[](SettingsData& d) { d.about_note = AboutNote::DownloadPageFailed; }, 3, 0,
       "Couldn't open the download page", std::nullopt},
      {[](SettingsData& d) { d.about_note = AboutNote::SaveFailed; }, 3, 1, "Failed to save settings", std::nullopt},
      {[](SettingsData& d) { d.volumes.busy = true; }, 4, 0, std::nullopt, "Loading…"},
      {[](SettingsData& d) {
         d.volumes.busy = d.volumes.loaded = true;
         d.volumes.error = "no daemon";
       },
       4, 0, "no daemon", std::nullopt},
      {[](SettingsData& d) { d.recording_note = {HotkeySlot::Palette, "A modifier key is required"}; }, 1, 2,
       "A modifier key is required", std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SettingsData c = base_data();
    cases[i].set(c);
    auto built = build_cards(c, H);
    const GroupRow& r = built[cases[i].card].rows[cases[i].row];
    EXPECT_EQ(r.error_note, cases[i].red) << i;
    EXPECT_EQ(r.info_note, cases[i].grey) << i;
    EXPECT_FALSE(r.hint_note) << i;
    EXPECT_EQ(r.note_height, H * float(bool(cases[i].red) + bool(cases[i].grey)) + kNoteBottom) << i;
  }
}

TEST(VersionRow, TheStatusGetsWhatRoomIsLeftAndNoneInANarrowRow) {
  // lw 50, bw 100, vw 40: the fixed block is 177 wide and the label needs
  // 48 + 50 besides.
  struct Case {
    float row_w, sw, status_w;
  } cases[] = {
      {600, 120, 120},  // room 325
      {400, 200, 125},  // room 400 − 98 − 177 = 125: cut
      {275, 80, 0},     // room exactly 0
      {150, 80, 0},     // too narrow even for the block
  };
  for (const auto& c : cases) {
    VersionLayout l = version_layout(10, 10 + c.row_w, 50, 100, 40, c.sw);
    EXPECT_FLOAT_EQ(l.status_w, c.status_w) << c.row_w;
    // The block ends at right − 16: version, 10, divider, 10, status, 16, button.
    EXPECT_FLOAT_EQ(l.button_x + 100, 10 + c.row_w - 16) << c.row_w;
    EXPECT_FLOAT_EQ(l.divider_x, l.version_x + 40 + 10);
    EXPECT_FLOAT_EQ(l.status_x, l.divider_x + 11);
    EXPECT_FLOAT_EQ(l.button_x, l.status_x + l.status_w + 16);
    EXPECT_FLOAT_EQ(l.block_left, l.version_x);
  }
}

TEST(FromState, CopiesTheStateAndCallsAnUnreadLoginItemOff) {
  settings::SettingsState s;
  s.excluded = {"a", "b"};
  s.volumes_mounted = {"M"};
  s.volumes_excluded = {"X"};
  s.volumes_error = "e";
  s.volumes_loaded = s.volumes_auto = s.volumes_busy = true;
  s.exclude_busy = s.exclude_loading = true;
  s.save_failed = s.language_save_failed = s.login_awaiting_approval = true;
  s.record.font_size = tovalo_app::settings::FontSize::Large;
  s.record.language = i18n::LanguageSetting::En;
  s.record.check_updates = false;
  s.recording_slot = HotkeySlot::Window;
  s.recording_note = {HotkeySlot::Window, "n"};
  s.about_note = AboutNote::SaveFailed;
  s.hotkeys.palette_keys = {"Alt", "Space"};
  update::UpdateState u;
  u.phase = update::UpdatePhase{update::UpdatePhase::Kind::Available, "9.9"};
  SettingsData d = SettingsData::from_state(s, u);
  EXPECT_EQ(d.excluded, s.excluded);
  EXPECT_EQ(d.volumes.mounted, s.volumes_mounted);
  EXPECT_EQ(d.volumes.excluded, s.volumes_excluded);
  EXPECT_EQ(d.volumes.error, "e");
  EXPECT_TRUE(d.volumes.loaded && d.volumes.auto_ && d.volumes.busy);
  EXPECT_TRUE(d.exclude_busy && d.exclude_loading && d.save_failed && d.language_save_failed);
  EXPECT_TRUE(d.login_awaiting_approval);
  EXPECT_FALSE(d.launch_at_login);
  EXPECT_EQ(d.font_size, tovalo_app::settings::FontSize::Large);
  EXPECT_EQ(d.language, i18n::LanguageSetting::En);
  EXPECT_FALSE(d.check_updates);
  EXPECT_EQ(d.recording, HotkeySlot::Window);
  EXPECT_EQ(d.recording_note, s.recording_note);
  EXPECT_EQ(d.about_note, AboutNote::SaveFailed);
  EXPECT_EQ(d.update_phase, u.phase);
  EXPECT_EQ(d.hotkeys.palette_keys, s.hotkeys.palette_keys);
  s.page_login_item = true;
  EXPECT_TRUE(SettingsData::from_state(s, u).launch_at_login);
}

// ---- frames without a window ----

constexpr float kW = 600, kH = 1200;

struct Body : ::testing::Test {
  host::Headless h{kW, kH};
  SettingsData d = base_data();
  std::vector<SettingsAction> actions;  // of the last frame
  std::vector<SettingsAction> all;      // since the last clear
  std::function<void(host::Frame&)> after;

  void SetUp() override {
    i18n::set_current(i18n::Lang::En);
    frame();
    frame();
    all.clear();
  }
  void TearDown() override { i18n::set_current(i18n::Lang::ZhHans); }

  void frame() {
    h.frame([&](host::Frame& f) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(kW, kH));
      ImGui::Begin("##settings", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
      actions = draw_body(f, d);
      if (after) after(f);
      ImGui::End();
    });
    all.insert(all.end(), actions.begin(), actions.end());
  }
  void click(float x, float y) {
    h.mouse(x, y, false);
    frame();
    h.mouse(x, y, true);
    frame();
    h.mouse(x, y, false);
    frame();
  }
  void click(const Rect& r) { click(r.x + r.w / 2, r.y + r.h / 2); }

  // Where the body puts each row, worked out as it does: 44 for the title
  // bar, 20 above the first card, each card's title strip and 8 points,
  // the rows with their 1-point separators and notes, 20 after each card.
  Rect row(size_t card, size_t index) {
    auto cards = build_cards(d, support_extra_height());
    float y = 44 + 20, w = kW - 48;
    for (size_t c = 0; c < cards.size(); ++c) {
      y += line_height(12) + 8;
      for (size_t i = 0; i < cards[c].rows.size(); ++i) {
        if (i > 0) y += 1;
        const GroupRow& g = cards[c].rows[i];
        if (c == card && i == index) return Rect{24, y, w, g.height};
        y += g.height + g.note_height;
      }
      y += 20;
    }
    ADD_FAILURE() << "no row " << card << "/" << index;
    return {};
  }
  static float right(const Rect& r) { return r.x + r.w; }
  static float cy(const Rect& r) { return r.y + r.h / 2; }
  Rect switch_of(const Rect& r) { return {right(r) - 54, cy(r) - 11, 38, 22}; }
  Rect field_of(const Rect& r) { return {right(r) - 168, cy(r) - 14, 152, 28}; }
  // A shortcut field: as wide as the longer binding needs.
  Rect shortcut_field_of(const Rect& r) {
    float labels = std::max(text_width(i18n::tr(Text::QuickSearchShortcut), 13),
                            text_width(i18n::tr(Text::FullWindowShortcut), 13));
    float w = keycap_field_width({d.hotkeys.palette_keys, d.hotkeys.window_keys}, r.w - 48 - labels);
    return {right(r) - 16 - w, cy(r) - 14, w, 28};
  }
  std::optional<Rect> tooltip;  // drawn in the last frame
  size_t drawn(const std::string& s) {
    size_t n = 0;
    for (const auto& t : h.texts()) n += t == s;
    return n;
  }
  // A frame that also reads where the body drew a tooltip, and whether
  // ImGui's stock one was up.
  bool stock_tooltip = false;
  void frame_reading_tooltip() {
    after = [&](host::Frame&) {
      tooltip = drawn_tooltip();
      ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
      stock_tooltip = tip && tip->Active;
    };
    frame();
    after = nullptr;
  }
  Rect segment(size_t i) {
    Rect r = row(0, 0);
    float w = (176.0f - 4) / 3;
    return {right(r) - 196 + 2 + float(i) * (w + 2), cy(r) - 12, w, 24};
  }
  Rect add_folder() {
    Rect r = row(2, 0);
    float aw = text_width(i18n::tr(Text::AddFolder), 12) + 20;
    return {right(r) - 16 - aw, cy(r) - 14, aw, 28};
  }
  Rect restore_defaults() {
    Rect a = add_folder();
    float rw = text_width(i18n::tr(Text::RestoreDefaults), 12) + 12;
    return {a.x - 12 - rw, a.y, rw, 28};
  }
  Rect remove_button(size_t i) {
    Rect r = row(2, 1 + i);
    return {right(r) - 30, cy(r) - 7, 14, 14};
  }
  bool drew_exactly(const std::string& s) {
    for (const auto& t : h.texts())
      if (t == s) return true;
    return false;
  }
};

TEST_F(Body, EveryTextInEnglishAndInChinese) {
  frame();
  for (const char* t : {"Appearance", "General", "Index", "About", "External Disks", "Text Size", "Small", "Standard",
                        "Large", "Launch at Login", "Language", "System Default", "Quick Search Shortcut",
                        "Full Window Shortcut", "Excluded Folders", "Restore Defaults", "Add Folder…", "~/Library",
                        "node_modules", "Version", "v2.4.3", "Not checked yet", "Check for Updates",
                        "Check for Updates at Launch", "Index External Disks Automatically", "Alt", "Space", "Shift",
                        "F"})
    EXPECT_TRUE(drew_exactly(t)) << t;
  i18n::set_current(i18n::Lang::ZhHans);
  d.excluded.clear();
  d.volumes.loaded = true;
  frame();
  for (const char* t : {"外观", "通用", "索引", "关于", "外接磁盘", "字号", "小", "标准", "大", "开机自启", "语言",
                        "跟随系统", "唤起快捷键", "完整窗口快捷键", "排除目录", "恢复默认", "＋ 添加目录…",
                        "未排除任何目录", "版本", "检查更新", "启动时自动检查更新", "自动索引外接磁盘",
                        "未挂载本地外接磁盘"})
    EXPECT_TRUE(drew_exactly(t)) << t;
  EXPECT_FALSE(h.drew_text("Appearance"));
  d.language = i18n::LanguageSetting::En;
  frame();
  EXPECT_TRUE(drew_exactly("English"));
}

TEST_F(Body, ClickingASegmentSetsTheSizeAlsoTheSelectedOne) {
  d.font_size = tovalo_app::settings::FontSize::Standard;
  click(segment(1));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::get<SetFontSize>(all[0]).size, tovalo_app::settings::FontSize::Standard);
  all.clear();
  click(segment(2));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::get<SetFontSize>(all[0]).size, tovalo_app::settings::FontSize::Large);
  all.clear();
  click(segment(0));
  EXPECT_EQ(std::get<SetFontSize>(all.at(0)).size, tovalo_app::settings::FontSize::Small);
}

TEST_F(Body, SwitchesEmitTheNegatedValue) {
  struct Case {
    size_t card, row;
    std::function<void(bool)> set;
    std::function<std::optional<bool>(const SettingsAction&)> got;
  } cases[] = {
      {1, 0, [&](bool v) { d.launch_at_login = v; },
       [](const SettingsAction& a) -> std::optional<bool> {
         if (auto* x = std::get_if<SetLaunchAtLogin>(&a)) return x->on;
         return std::nullopt;
       }},
      {3, 1, [&](bool v) { d.check_updates = v; },
       [](const SettingsAction& a) -> std::optional<bool> {
         if (auto* x = std::get_if<SetAutoCheckUpdates>(&a)) return x->on;
         return std::nullopt;
       }},
      {4, 0, [&](bool v) { d.volumes.auto_ = v; },
       [](const SettingsAction& a) -> std::optional<bool> {
         if (auto* x = std::get_if<SetAutoIndexVolumes>(&a)) return x->on;
         return std::nullopt;
       }},
  };
  for (auto& c : cases) {
    for (bool v : {false, true}) {
      c.set(v);
      all.clear();
      click(switch_of(row(c.card, c.row)));
      ASSERT_EQ(all.size(), 1u) << c.card;
      EXPECT_EQ(c.got(all[0]), !v) << c.card;
    }
  }
}

TEST_F(Body, VolumeSwitchesToggleByPlainNameMountedOrNot) {
  d.volumes = {{"Old"}, {"Disk A"}, std::nullopt, true, true, false};
  frame();
  EXPECT_TRUE(drew_exactly("Disk A"));
  EXPECT_TRUE(drew_exactly("Old（Not mounted）"));
  click(switch_of(row(4, 2)));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::get<ToggleVolume>(all[0]).name, "Old");
  all.clear();
  click(switch_of(row(4, 1)));
  EXPECT_EQ(std::get<ToggleVolume>(all.at(0)).name, "Disk A");
}

TEST_F(Body, ExcludedFolderButtonsActOnlyWhileNothingIsInFlight) {
  for (bool busy : {false, true}) {
    d.exclude_busy = busy;
    all.clear();
    click(restore_defaults());
    click(add_folder());
    click(remove_button(1));
    click(remove_button(0));
    if (busy) {
      EXPECT_TRUE(all.empty());
      // Hovering a disabled button shows the not-allowed cursor.
      Rect a = add_folder();
      h.mouse(a.x + 5, a.y + 5, false);
      frame();
      frame();
      h.frame([&](host::Frame& f) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(kW, kH));
        ImGui::Begin("##settings", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        draw_body(f, d);
        EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_NotAllowed);
        ImGui::End();
      });
    } else {
      ASSERT_EQ(all.size(), 4u);
      EXPECT_TRUE(std::holds_alternative<RestoreDefaultExcludes>(all[0]));
      EXPECT_TRUE(std::holds_alternative<AddExcludedFolder>(all[1]));
      EXPECT_EQ(std::get<RemoveExcludedFolder>(all[2]).path, "node_modules");
      EXPECT_EQ(std::get<RemoveExcludedFolder>(all[3]).path, "~/Library");
    }
  }
  // While a folder chooser is open only Add Folder waits.
  d.exclude_busy = false;
  d.picking_folder = true;
  all.clear();
  click(add_folder());
  click(restore_defaults());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RestoreDefaultExcludes>(all[0]));
}

TEST_F(Body, TheUpdateButtonChecksDownloadsOrWaits) {
  using P = update::UpdatePhase::Kind;
  auto button = [&] {
    // The button ends at right − 16; a point just inside its right end.
    Rect r = row(3, 0);
    return std::pair(right(r) - 20, cy(r));
  };
  struct Case {
    P phase;
    const char* label;
    size_t download, check;
  } cases[] = {
      {P::Idle, "Check for Updates", 0, 1},
      {P::UpToDate, "Check for Updates", 0, 1},
      {P::Failed, "Check for Updates", 0, 1},
      {P::Checking, "Check for Updates", 0, 0},
      {P::Available, "Download", 1, 0},
  };
  for (const auto& c : cases) {
    d.update_phase = update::UpdatePhase{c.phase, c.phase == P::Available ? "9.9.9" : ""};
    all.clear();
    auto [x, y] = button();
    click(x, y);
    EXPECT_TRUE(drew_exactly(c.label)) << c.label;
    EXPECT_EQ(count_of<OpenDownloadPage>(all), c.download) << int(c.phase);
    EXPECT_EQ(count_of<CheckForUpdates>(all), c.check) << int(c.phase);
    EXPECT_EQ(all.size(), c.download + c.check);
  }
}

TEST_F(Body, TheLanguageMenuOpensFromTheFieldAndPicksAnEntry) {
  auto menu_open = [] { return ImGui::GetCurrentContext()->OpenPopupStack.Size > 0; };
  Rect f = field_of(row(1, 1));
  // Open from the press; shown by the release's frame, with no other frame
  // needed (nothing else would come until the pointer moves).
  h.mouse(f.x + 20, f.y + 10, false);
  frame();
  h.mouse(f.x + 20, f.y + 10, true);
  frame();
  EXPECT_TRUE(menu_open());
  h.mouse(f.x + 20, f.y + 10, false);
  frame();
  ASSERT_TRUE(menu_open());
  EXPECT_FALSE(ImGui::GetCurrentContext()->OpenPopupStack.back().Window->Hidden);
  EXPECT_TRUE(all.empty());
  // A second click on the field closes it.
  click(f);
  EXPECT_FALSE(menu_open());
  click(f);
  ASSERT_TRUE(menu_open());
  // The entries sit under the field, one line each: pick the last.
  ImGuiWindow* popup = ImGui::GetCurrentContext()->OpenPopupStack.back().Window;
  ASSERT_TRUE(popup);
  EXPECT_GE(popup->Size.x, 152);
  EXPECT_GE(popup->Pos.y, f.y + f.h);
  float line = (popup->Size.y - 12 - 4) / 3;  // three entries, two gaps
  click(popup->Pos.x + 20, popup->Pos.y + 6 + 2.5f * line + 4);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::get<SetLanguage>(all[0]).setting, i18n::LanguageSetting::En);
  frame();
  EXPECT_FALSE(menu_open());
}

TEST_F(Body, KeycapsOfTheBindingEmptyOrCutAfterTheLastThatFits) {
  d.hotkeys.palette_keys = {};
  d.hotkeys.window_keys = {};
  frame();
  for (const char* t : {"Alt", "Space", "Shift", "F"}) EXPECT_FALSE(drew_exactly(t)) << t;
  // More caps than even the widest field holds beside its label.
  d.hotkeys.window_keys = {"Ctrl", "Super", "Alt", "Shift", "PageDown", "Ctrl", "Super", "Alt", "Shift",
                           "PageDown", "Ctrl", "Super", "Alt", "Shift", "PageDown"};
  frame();
  Rect f = shortcut_field_of(row(1, 3));
  KeycapLayout l = keycap_layout(draw_keycaps(d.hotkeys.window_keys), f);
  EXPECT_FLOAT_EQ(l.first_x, f.x + 8);
  ASSERT_LT(l.shown, 15u);
  ASSERT_GT(l.shown, 5u);
  EXPECT_EQ(drawn("PageDown"), 1u);  // the first one only
  EXPECT_TRUE(drew_exactly("Full Window Shortcut"));  // the label keeps its room
}

// Four modifiers and a key, as the keys read here (Ctrl, Super, Alt,
// Shift), are wider than the 152-point field: both fields grow to the left,
// alike, and every cap shows, the key included.
TEST_F(Body, AFiveKeyBindingShowsEveryCapInAWiderField) {
  for (i18n::Lang lang : {i18n::Lang::En, i18n::Lang::ZhHans})
    for (uint32_t scale : {0x3f800000u, 0x3f933333u}) {  // 1.0 and 1.15
      i18n::set_current(lang);
      host::font::SCALE_BITS.store(scale);
      d.hotkeys.palette_keys = {"Ctrl", "Super", "Alt", "Shift", "K"};
      d.hotkeys.window_keys = {"Alt", "Shift", "F"};
      frame();
      Rect palette = shortcut_field_of(row(1, 2)), window = shortcut_field_of(row(1, 3));
      EXPECT_GT(palette.w, 152);
      EXPECT_EQ(palette.w, window.w);
      EXPECT_FLOAT_EQ(right(palette), right(row(1, 2)) - 16);
      KeycapLayout l = keycap_layout(draw_keycaps(d.hotkeys.palette_keys), palette);
      EXPECT_EQ(l.shown, 5u);
      EXPECT_EQ(drawn("K"), 1u) << int(lang) << " " << scale;
      EXPECT_EQ(drawn("Super"), 1u);
      // The labels are drawn whole.
      EXPECT_TRUE(drew_exactly(std::string(i18n::tr(Text::QuickSearchShortcut))));
      EXPECT_TRUE(drew_exactly(std::string(i18n::tr(Text::FullWindowShortcut))));
      // Where a click records: the wider field's left part too.
      all.clear();
      click(palette.x + 6, cy(palette));
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(std::get<StartRecording>(all[0]).slot, HotkeySlot::Palette);
      // Three keys each: the field as the design has it.
      d.hotkeys.palette_keys = {"Ctrl", "Alt", "P"};
      frame();
      EXPECT_EQ(shortcut_field_of(row(1, 2)), field_of(row(1, 2)));
    }
  host::font::SCALE_BITS.store(0x3f800000u);
}

// The fields' tooltips in the look of the result window's gear tooltip:
// the painter's own box with room around its text, in the field's row left
// of the field (inside the window, over neither the next row nor the notes);
// none while the field records, whose hint under the row says the same.
TEST_F(Body, AShortcutFieldsTooltipSitsInItsRowInsideTheWindowAndNoneWhileRecording) {
  Rect palette_row = row(1, 2), palette = shortcut_field_of(palette_row);
  h.mouse(palette.x + 20, cy(palette), false);
  frame();
  frame_reading_tooltip();
  EXPECT_FALSE(stock_tooltip);
  ASSERT_TRUE(tooltip);
  EXPECT_TRUE(drew_exactly("Click to record shortcut"));
  auto [tw, th] = host::measure_text(12, "Click to record shortcut");
  EXPECT_GE(tooltip->w, tw + 16);
  EXPECT_GE(tooltip->h, th + 10);
  EXPECT_GE(tooltip->x, 8);
  EXPECT_LE(right(*tooltip), kW - 8);
  EXPECT_LE(right(*tooltip), palette.x);
  EXPECT_GE(tooltip->y, palette_row.y);
  EXPECT_LE(tooltip->y + tooltip->h, palette_row.y + palette_row.h);
  EXPECT_GE(tooltip->x, palette_row.x + 16 + text_width("Quick Search Shortcut", 13));

  // Pressed: gone (the click starts the recording).
  h.mouse(palette.x + 20, cy(palette), true);
  frame_reading_tooltip();
  EXPECT_FALSE(tooltip);
  h.mouse(palette.x + 20, cy(palette), false);
  frame();

  // Recording: no tooltip, and the hint under the row once.
  d.recording = HotkeySlot::Palette;
  frame();
  frame_reading_tooltip();
  EXPECT_FALSE(tooltip);
  EXPECT_FALSE(stock_tooltip);
  EXPECT_EQ(drawn("Press Esc or click elsewhere to cancel recording; Backspace restores the default"), 1u);
  i18n::set_current(i18n::Lang::ZhHans);
  frame_reading_tooltip();
  EXPECT_FALSE(h.drew_text("按 Esc 或点击别处取消录制"));
  EXPECT_TRUE(h.drew_text("按 Esc 或点击别处取消,Backspace 恢复默认"));
  EXPECT_FALSE(stock_tooltip);
  i18n::set_current(i18n::Lang::En);

  // The other field while this one records: its own tooltip, in its row.
  Rect window_row = row(1, 3), window = shortcut_field_of(window_row);
  h.mouse(window.x + 20, cy(window), false);
  frame();
  frame_reading_tooltip();
  ASSERT_TRUE(tooltip);
  EXPECT_TRUE(drew_exactly("Click to record a new shortcut"));
  EXPECT_LE(right(*tooltip), kW - 8);
  // Beside the field when the label leaves it room, else below it; never
  // over the label or the field.
  float label_end = window_row.x + 16 + text_width("Full Window Shortcut", 13);
  bool beside = right(*tooltip) <= window.x && tooltip->y >= window_row.y &&
                tooltip->y + tooltip->h <= window_row.y + window_row.h && tooltip->x >= label_end;
  bool below = tooltip->y >= window.y + window.h && right(*tooltip) == right(window);
  EXPECT_TRUE(beside || below) << tooltip->x << "," << tooltip->y << " " << tooltip->w << "×" << tooltip->h;

  // Not while another window has the keyboard.
  d.recording.reset();
  h.set_info(host::ViewportInfo{.inner_rect = Rect{0, 0, kW, kH}, .focused = false, .visible = true});
  frame_reading_tooltip();
  EXPECT_FALSE(tooltip);
  EXPECT_FALSE(stock_tooltip);
}

TEST(KeycapTooltip, BesideTheFieldOrBelowItWhenTheLabelLeavesNoRoomAlwaysInsideTheWindow) {
  Rect field{400, 100, 152, 28};
  struct Case {
    Rect box;
    float free_left, width;
    Rect want;
  } cases[] = {
      // Beside: 8 points left of the field, centred on it.
      {{0, 0, 150, 24}, 200, 600, {242, 102, 150, 24}},
      // It would reach into the label: below the field, right-aligned.
      {{0, 0, 250, 24}, 200, 600, {302, 132, 250, 24}},
      // Below, and the window narrower than the field's right edge.
      {{0, 0, 250, 24}, 200, 500, {242, 132, 250, 24}},
      // Wider than the window: its left edge wins.
      {{0, 0, 700, 24}, 200, 600, {8, 132, 700, 24}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keycap_tooltip_place(c.box, field, c.free_left, c.width, 800), c.want) << c.box.w << " " << c.width;
}

TEST_F(Body, AClickOnAShortcutFieldStartsOrCancelsItsRecording) {
  Rect palette = field_of(row(1, 2)), window = field_of(row(1, 3));
  click(palette);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::get<StartRecording>(all[0]).slot, HotkeySlot::Palette);
  all.clear();
  d.recording = HotkeySlot::Palette;
  frame();
  EXPECT_TRUE(drew_exactly("Press shortcut…"));
  EXPECT_FALSE(drew_exactly("Space"));
  EXPECT_TRUE(h.drew_text("Press Esc or click elsewhere"));
  all.clear();

  // A press on the recording field itself: the click-away rule stays
  // quiet, the field's own click cancels.
  h.mouse(palette.x + 10, palette.y + 10, false);
  frame();
  h.mouse(palette.x + 10, palette.y + 10, true);
  frame();
  EXPECT_TRUE(actions.empty());
  h.mouse(palette.x + 10, palette.y + 10, false);
  frame();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<CancelRecording>(all[0]));
  all.clear();

  // The edge counts as inside.
  h.mouse(palette.x, palette.y, true);
  frame();
  EXPECT_TRUE(actions.empty());
  h.mouse(palette.x, palette.y, false);
  frame();
  all.clear();

  // A press elsewhere cancels at once, as the frame's first action.
  h.mouse(5, 600, true);
  frame();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<CancelRecording>(actions[0]));
  h.mouse(5, 600, false);
  frame();
  all.clear();

  // On the other field: cancel at the press, start the other at the click.
  // (The recording hint under the first field moved it down.)
  window = field_of(row(1, 3));
  h.mouse(window.x + 10, window.y + 10, false);
  frame();
  h.mouse(window.x + 10, window.y + 10, true);
  frame();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<CancelRecording>(actions[0]));
  h.mouse(window.x + 10, window.y + 10, false);
  frame();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(std::get<StartRecording>(all[1]).slot, HotkeySlot::Window);
}

TEST_F(Body, WhileRecordingTheFramesKeysGoToTheFieldAndNoFurther) {
  d.recording = HotkeySlot::Palette;
  frame();
  struct Case {
    std::vector<std::pair<Key, Mods>> presses;
    std::string text;
    std::optional<SettingsAction> want;
  } cases[] = {
      {{{Key::ShiftLeft, {.shift = true}}}, "", std::nullopt},
      // Shift alone is not enough for a key that types: the note, and the
      // typed "K" still goes no further.
      {{{Key::ShiftLeft, {.shift = true}}, {Key::K, {.shift = true}}}, "K",
       SetRecordingNote{HotkeySlot::Palette, "A modifier key is required"}},
      {{{Key::ShiftLeft, {.shift = true}}, {Key::K, {.ctrl = true, .shift = true}}}, "K",
       CommitHotkey{HotkeySlot::Palette, *hotkey::HotkeySpec::make(hotkey::kShift | hotkey::kCommand, "KeyK")}},
      {{{Key::C, {.ctrl = true}}}, "", CommitHotkey{HotkeySlot::Palette, *hotkey::HotkeySpec::make(hotkey::kCommand, "KeyC")}},
      {{{Key::Escape, {.shift = true}}}, "", CancelRecording{}},
      {{{Key::Backspace, {.ctrl = true}}}, "", ResetHotkey{HotkeySlot::Palette}},
      {{{Key::K, {}}}, "k", SetRecordingNote{HotkeySlot::Palette, "A modifier key is required"}},
      {{{Key::Other, {.alt = true}}}, "", SetRecordingNote{HotkeySlot::Palette, "Unsupported key"}},
      {{{Key::F, {.shift = true, .alt = true}}}, "",
       SetRecordingNote{HotkeySlot::Palette, "This shortcut is already used for another feature"}},
  };
  static constexpr int kNative = 300;
  for (const auto& c : cases) {
    for (const auto& [k, m] : c.presses) h.press(k, kNative, m);
    if (!c.text.empty()) h.type(c.text);
    h.release(Key::A, 65);
    size_t presses_after = 99, texts_after = 99;
    bool down_after = true;
    after = [&](host::Frame& f) {
      presses_after = 0;
      for (const auto& k : f.keys()) presses_after += k.pressed;
      texts_after = f.texts().size() + size_t(ImGui::GetIO().InputQueueCharacters.Size);
      down_after = ImGui::GetIO().KeysDown[kNative];
      EXPECT_TRUE(f.released(Key::A));
    };
    frame();
    after = nullptr;
    EXPECT_EQ(presses_after, 0u);
    EXPECT_EQ(texts_after, 0u);
    EXPECT_FALSE(down_after);
    if (!c.want) {
      EXPECT_TRUE(actions.empty());
      continue;
    }
    ASSERT_EQ(actions.size(), 1u) << c.presses.size();
    EXPECT_EQ(actions[0].index(), c.want->index());
    if (auto* w = std::get_if<CommitHotkey>(&*c.want)) {
      EXPECT_EQ(std::get<CommitHotkey>(actions[0]).binding, w->binding);
    }
    if (auto* w = std::get_if<SetRecordingNote>(&*c.want)) {
      EXPECT_EQ(std::get<SetRecordingNote>(actions[0]).text, w->text);
    }
  }
  // Not recording: the keys stay for whoever reads them next.
  d.recording.reset();
  h.press(Key::K, kNative, {.shift = true});
  size_t presses_after = 0;
  after = [&](host::Frame& f) { presses_after = f.keys().size(); };
  frame();
  EXPECT_EQ(presses_after, 1u);
  EXPECT_TRUE(actions.empty());
}

TEST_F(Body, ColoursFollowTheStylesTheme) {
  auto has_colour = [](unsigned col) {
    ImDrawData* dd = ImGui::GetDrawData();
    for (int i = 0; i < dd->CmdListsCount; ++i)
      for (const ImDrawVert& v : dd->CmdLists[i]->VtxBuffer)
        if (v.col == col) return true;
    return false;
  };
  frame();
  EXPECT_TRUE(has_colour(im(SettingsColors::make(false).card_fill)));
  EXPECT_FALSE(has_colour(im(SettingsColors::make(true).card_fill)));
  h.ctx().set_dark(true);
  frame();
  EXPECT_TRUE(has_colour(im(SettingsColors::make(true).card_fill)));
  EXPECT_TRUE(has_colour(im(SettingsColors::make(true).label)));
  EXPECT_FALSE(has_colour(im(SettingsColors::make(false).card_fill)));
}

TEST_F(Body, ALongFolderNameIsCutToItsSlot) {
  d.excluded = {std::string(300, 'x')};
  frame();
  bool cut = false;
  for (const auto& t : h.texts()) cut |= t.size() > 10 && t.rfind("…") == t.size() - 3 && t.front() == 'x';
  EXPECT_TRUE(cut);
  EXPECT_FALSE(drew_exactly(d.excluded[0]));
}

TEST_F(Body, TheBodyScrollsWhenTheCardsOutgrowTheWindow) {
  for (int i = 0; i < 60; ++i) d.excluded.push_back("/folder/" + std::to_string(i));
  frame();
  frame();
  EXPECT_TRUE(drew_exactly("/folder/0"));
  EXPECT_FALSE(drew_exactly("/folder/59"));
  // The wheel over the body brings the last rows in.
  h.mouse(300, 600, false);
  for (int i = 0; i < 60; ++i) {
    ImGui::GetIO().MouseWheel = -5;
    frame();
  }
  EXPECT_TRUE(drew_exactly("/folder/59"));
  EXPECT_TRUE(drew_exactly("External Disks"));
  // A field scrolled out of view still records, and a press anywhere in
  // view is outside it.
  EXPECT_FALSE(drew_exactly("Launch at Login"));
  d.recording = HotkeySlot::Palette;
  frame();
  h.press(Key::K, 300, {.ctrl = true, .shift = true});
  frame();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<CommitHotkey>(actions[0]).binding, *hotkey::HotkeySpec::make(hotkey::kShift | hotkey::kCommand, "KeyK"));
  h.mouse(300, 600, true);
  frame();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<CancelRecording>(actions[0]));
}

// A note that goes or a list that grows is drawn whole in the frame that
// draws it: the scroll bar of that frame already spans the new body, not
// the last frame's (the window draws only when something happens, so a
// stale bar would stay on screen until the next event).
TEST_F(Body, TheScrollRangeFollowsTheBodyInTheFrameThatChangesIt) {
  for (int i = 0; i < 40; ++i) d.excluded.push_back("/folder/" + std::to_string(i));
  float range = -1, scrolled = -1;
  after = [&](host::Frame&) {
    for (ImGuiWindow* w : GImGui->Windows)
      if (std::string_view(w->Name).find("settings-body") != std::string_view::npos)
        range = w->ScrollMax.y, scrolled = w->Scroll.y;
  };
  d.exclude_busy = d.exclude_loading = true;
  frame();
  frame();
  // At the bottom, so a shorter body has to bring the scroll position in.
  h.mouse(300, 600, false);
  for (int i = 0; i < 30; ++i) {
    ImGui::GetIO().MouseWheel = -5;
    frame();
  }
  ASSERT_GT(range, 0);
  ASSERT_EQ(scrolled, range);
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"the loading note goes", [&] { d.exclude_busy = d.exclude_loading = false; }},
      {"the list grows", [&] { for (int i = 40; i < 50; ++i) d.excluded.push_back("/folder/" + std::to_string(i)); }},
      {"the list shrinks", [&] { d.excluded.resize(20); }},
      {"a shortcut's note comes", [&] { d.hotkeys.palette_note = hotkey::HotkeyNote{hotkey::HotkeyNote::Kind::Fallback, "Alt+Space", "Alt+Shift+Space", ""}; }},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    float before = range;
    step.change();
    frame();
    float drawn = range, drawn_at = scrolled;
    frame();
    EXPECT_NE(drawn, before);
    EXPECT_EQ(drawn, range);
    EXPECT_EQ(drawn_at, scrolled);
  }
}

}  // namespace
}  // namespace tovalo_app::ui::settings_view
