#include "app/ui/settings/settings_view.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "app/i18n/i18n.h"
#include "app/ui/settings/settings_controls.h"
#include "util/version.h"

namespace tovalo_app::ui::settings_view {

using i18n::Text;

SettingsData SettingsData::from_state(const settings::SettingsState& s, const update::UpdateState& update) {
  SettingsData d;
  d.hotkeys = s.hotkeys;
  d.excluded = s.excluded;
  d.volumes.excluded = s.volumes_excluded;
  d.volumes.mounted = s.volumes_mounted;
  d.volumes.error = s.volumes_error;
  d.volumes.loaded = s.volumes_loaded;
  d.volumes.auto_ = s.volumes_auto;
  d.volumes.busy = s.volumes_busy;
  d.recording_note = s.recording_note;
  d.exclude_error = s.exclude_error;
  d.update_phase = update.phase;
  // Off until the login item has been read: the switch claims nothing.
  d.launch_at_login = s.page_login_item.value_or(false);
  d.login_awaiting_approval = s.login_awaiting_approval;
  d.save_failed = s.save_failed;
  d.language_save_failed = s.language_save_failed;
  d.exclude_busy = s.exclude_busy;
  d.exclude_loading = s.exclude_loading;
  d.check_updates = s.record.check_updates;
  d.font_size = s.record.font_size;
  d.language = s.record.language;
  d.recording = s.recording_slot;
  d.about_note = s.about_note;
  d.autostart_error = s.autostart_error;
  return d;
}

// ---- rows ----

namespace {

using Kind = RowKind::Kind;
using host::Rect;

std::string tr_string(Text text) { return std::string(i18n::tr(text)); }

GroupRow row(Kind kind, float height = 44) {
  GroupRow g;
  g.kind.kind = kind;
  g.height = height;
  return g;
}

void set_note_height(GroupRow& g, float note_line) {
  int n = int(bool(g.error_note)) + int(bool(g.info_note)) + int(bool(g.hint_note));
  g.note_height = n > 0 ? float(n) * note_line + kNoteBottom : 0;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

void shortcut_notes(GroupRow& g, hotkey::HotkeySlot slot, const std::optional<hotkey::HotkeyNote>& note,
                    const SettingsData& d) {
  if (d.recording_note && d.recording_note->first == slot) g.error_note = d.recording_note->second;
  if (note) g.info_note = note->text();
  if (d.recording == slot) g.hint_note = tr_string(Text::CancelRecordingHint);
}

}  // namespace

float support_extra_height() { return line_height(11) + 2; }

std::vector<Card> build_cards(const SettingsData& d, float note_line) {
  std::vector<Card> cards(5);

  cards[0].title = tr_string(Text::Appearance);
  GroupRow text_size = row(Kind::TextSize);
  if (d.save_failed) text_size.error_note = tr_string(Text::SettingsSaveFailed);
  cards[0].rows.push_back(std::move(text_size));

  cards[1].title = tr_string(Text::General);
  GroupRow login = row(Kind::LaunchAtLogin);
  // One note at most: a problem outranks the approval that is waited for.
  if (d.autostart_error)
    login.error_note = d.autostart_error->text();
  else if (d.login_awaiting_approval)
    login.info_note = tr_string(Text::RegisteredStartsAtLogin);
  cards[1].rows.push_back(std::move(login));
  GroupRow language = row(Kind::Language);
  if (d.language_save_failed) language.error_note = tr_string(Text::LanguageChangedSaveFailed);
  cards[1].rows.push_back(std::move(language));
  GroupRow palette = row(Kind::QuickSearchShortcut);
  shortcut_notes(palette, hotkey::HotkeySlot::Palette, d.hotkeys.palette_note, d);
  cards[1].rows.push_back(std::move(palette));
  GroupRow window = row(Kind::FullWindowShortcut);
  shortcut_notes(window, hotkey::HotkeySlot::Window, d.hotkeys.window_note, d);
  cards[1].rows.push_back(std::move(window));

  cards[2].title = tr_string(Text::Index);
  GroupRow header = row(Kind::ExcludedHeader, 52);
  if (d.exclude_error) header.error_note = d.exclude_error->text();
  if (d.exclude_busy)
    header.info_note = tr_string(d.exclude_loading ? Text::ExcludedFoldersLoading : Text::ExcludedFoldersRescanning);
  cards[2].rows.push_back(std::move(header));
  for (size_t i = 0; i < d.excluded.size(); ++i) {
    GroupRow folder = row(Kind::ExcludedFolder, 40);
    folder.kind.index = i;
    folder.kind.text = d.excluded[i];
    cards[2].rows.push_back(std::move(folder));
  }
  if (d.excluded.empty()) cards[2].rows.push_back(row(Kind::NoExcludedFolders, 40));

  cards[3].title = tr_string(Text::About);
  GroupRow version = row(Kind::Version);
  if (d.about_note == AboutNote::DownloadPageFailed) version.error_note = tr_string(Text::CouldNotOpenDownloadPage);
  cards[3].rows.push_back(std::move(version));
  GroupRow check = row(Kind::CheckUpdatesAtLaunch);
  if (d.about_note == AboutNote::SaveFailed) check.error_note = tr_string(Text::SettingsSaveFailed);
  cards[3].rows.push_back(std::move(check));

  cards[4].title = tr_string(Text::ExternalDisks);
  GroupRow volumes = row(Kind::AutoIndexVolumes);
  volumes.error_note = d.volumes.error;
  if (d.volumes.busy && !d.volumes.loaded) volumes.info_note = tr_string(Text::Loading);
  cards[4].rows.push_back(std::move(volumes));
  if (d.volumes.loaded || d.volumes.busy) {
    size_t before = cards[4].rows.size();
    for (const std::string& name : d.volumes.mounted) {
      GroupRow v = row(Kind::Volume, 40);
      v.kind.text = name;
      v.kind.on = d.volumes.auto_ && !contains(d.volumes.excluded, name);
      v.kind.mounted = true;
      cards[4].rows.push_back(std::move(v));
    }
    for (const std::string& name : d.volumes.excluded) {
      if (contains(d.volumes.mounted, name)) continue;
      GroupRow v = row(Kind::Volume, 40);
      v.kind.text = name;
      cards[4].rows.push_back(std::move(v));
    }
    if (cards[4].rows.size() == before) cards[4].rows.push_back(row(Kind::NoVolumes, 40));
  }

  for (Card& card : cards)
    for (GroupRow& g : card.rows) set_note_height(g, note_line);
  return cards;
}

std::string volume_label(const RowKind& r) {
  if (r.mounted) return r.text;
  return r.text + "（" + tr_string(Text::NotMounted) + "）";
}

VersionLayout version_layout(float left, float right, float lw, float bw, float vw, float sw) {
  float fixed = bw + vw + 37;
  float room = std::max(std::max(right - left - 48 - lw, 0.0f) - fixed, 0.0f);
  VersionLayout l;
  l.status_w = std::min(sw, room);
  l.block_left = right - 16 - (fixed + l.status_w);
  l.version_x = l.block_left;
  l.divider_x = l.version_x + vw + 10;
  l.status_x = l.divider_x + 1 + 10;
  l.button_x = l.status_x + l.status_w + 16;
  return l;
}

// ---- drawing ----

namespace {

ImDrawList* dl() { return ImGui::GetWindowDrawList(); }

void paint(const Rect& r, Rgba c, float rounding) {
  dl()->AddRectFilled(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), im(c), rounding);
}

void label(const Rect& row, float control_left, Text text, const SettingsColors& c) {
  draw_text({row.x + 16, row.y, control_left - 16 - (row.x + 16), row.h}, i18n::tr(text), c.label, Align::Left, 13);
}

// The switch in its usual place at the row's right; true when clicked.
bool row_switch(const Rect& row, Text text, bool on, ImGuiID id, const SettingsColors& c) {
  float right = row.x + row.w, cy = row.y + row.h / 2;
  Rect sw{right - 54, cy - 11, 38, 22};
  label(row, sw.x, text, c);
  return draw_switch_with_id(sw, on, id, c);
}

// A filled button of `bg` with its text in `fg` at 12: both dimmed while
// it is `off`, else the fill scaled by `held` and `hovered` as hit_look
// does. True when it was clicked (never while off).
bool filled_button(const Rect& r, ImGuiID id, std::string_view text, Rgba bg, Rgba fg, bool off, float held,
                   float hovered) {
  Hit h = interact(r, id, !off);
  if (off) {
    bg = dimmed(bg);
    fg = dimmed(fg);
  } else {
    bg = hit_look(bg, h, held, hovered);
  }
  paint(r, bg, 7);
  draw_text(r, text, fg, Align::Centre, 12);
  return !off && h.clicked;
}

void centred_note(const Rect& row, Text text, const SettingsColors& c) {
  draw_text({row.x + 16, row.y, row.w - 32, row.h}, i18n::tr(text), c.secondary, Align::Centre, 13);
}

void excluded_header(const Rect& row, const SettingsData& d, const SettingsColors& c,
                     std::vector<SettingsAction>& out) {
  float right = row.x + row.w, cy = row.y + row.h / 2;
  std::string_view reset_text = i18n::tr(Text::RestoreDefaults), add_text = i18n::tr(Text::AddFolder);
  float rw = text_width(reset_text, 12) + 12, aw = text_width(add_text, 12) + 20;
  Rect add{right - 16 - aw, cy - 14, aw, 28};
  Rect reset{add.x - 12 - rw, cy - 14, rw, 28};
  label(row, reset.x, Text::ExcludedFolders, c);
  bool busy = d.exclude_busy;

  Hit rh = interact(reset, salt_id("settings-reset-excludes"), !busy);
  if (busy) {
    draw_text(reset, reset_text, dimmed(c.secondary), Align::Centre, 12);
  } else {
    if (rh.held)
      paint(reset, scaled(c.control_fill, 1.6f), 6);
    else if (rh.hovered)
      paint(reset, c.control_fill, 6);
    draw_text(reset, reset_text, rh.held || rh.hovered ? c.label : c.secondary, Align::Centre, 12);
    if (rh.clicked) out.emplace_back(RestoreDefaultExcludes{});
  }

  // A second chooser while one is open would only stack up dialogs.
  if (filled_button(add, salt_id("settings-add-dir"), add_text, c.button_fill, c.button_text,
                    busy || d.picking_folder, 0.8f, 1.4f))
    out.emplace_back(AddExcludedFolder{});
}

void folder_row(const Rect& row, const GroupRow& g, const SettingsData& d, const SettingsColors& c,
                std::vector<SettingsAction>& out) {
  float left = row.x, right = row.x + row.w, cy = row.y + row.h / 2;
  // A closed folder outline on a 24-unit grid shown 16 points wide.
  constexpr float k = 16.0f / 24.0f;
  static constexpr float kOutline[6][2] = {{3, 19}, {3, 5}, {10, 5}, {12, 7}, {21, 7}, {21, 19}};
  ImVec2 pts[6];
  for (int i = 0; i < 6; ++i) pts[i] = ImVec2(left + 16 + kOutline[i][0] * k, cy - 8 + kOutline[i][1] * k);
  dl()->AddPolyline(pts, 6, im(c.secondary), ImDrawFlags_Closed, 1.2f);

  draw_text({left + 40, row.y, right - 46 - (left + 40), row.h}, g.kind.text, c.path_text, Align::Left, 13);

  Rect x{right - 30, cy - 7, 14, 14};
  bool busy = d.exclude_busy;
  Hit h = interact(x, salt_id("settings-remove-dir", int(g.kind.index)), !busy);
  Rgba cross = busy ? dimmed(c.remove_icon) : h.hovered || h.held ? c.label : c.remove_icon;
  float q = x.w / 4;
  dl()->AddLine(ImVec2(x.x + q, x.y + q), ImVec2(x.x + x.w - q, x.y + x.h - q), im(cross), 1);
  dl()->AddLine(ImVec2(x.x + x.w - q, x.y + q), ImVec2(x.x + q, x.y + x.h - q), im(cross), 1);
  if (!busy && h.clicked) out.emplace_back(RemoveExcludedFolder{g.kind.text});
}

void version_row(const Rect& row, const SettingsData& d, const SettingsColors& c, std::vector<SettingsAction>& out) {
  using Phase = update::UpdatePhase::Kind;
  float left = row.x, right = row.x + row.w, cy = row.y + row.h / 2;
  bool available = d.update_phase.kind == Phase::Available;
  std::string version = "v" + std::string(util::kProductVersion);
  std::string status = update::status_text(d.update_phase);
  std::string_view button = i18n::tr(available ? Text::Download : Text::CheckForUpdates),
                   text = i18n::tr(Text::Version);
  float bw = text_width(button, 12) + 20, vw = text_width(version, 13), lw = text_width(text, 13),
        sw = text_width(status, 11);
  VersionLayout l = version_layout(left, right, lw, bw, vw, sw);
  label(row, l.block_left, Text::Version, c);
  draw_text({l.version_x, cy - 14, vw, 28}, version, c.label, Align::Right, 13);
  paint({l.divider_x, cy - 6, 1, 12}, c.separator, 0);
  Rgba status_colour = d.update_phase.kind == Phase::Failed ? c.error : available ? c.accent : c.secondary;
  draw_text({l.status_x, cy - 14, l.status_w, 28}, status, status_colour, Align::Right, 11);

  Rect b{l.button_x, cy - 14, bw, 28};
  bool checking = d.update_phase.kind == Phase::Checking;
  if (filled_button(b, salt_id("settings-update-action"), button, available ? c.accent : c.control_fill,
                    available ? c.on_accent : c.control_text, checking, 0.85f, 1.15f)) {
    if (available)
      out.emplace_back(OpenDownloadPage{});
    else
      out.emplace_back(CheckForUpdates{});
  }
}

}  // namespace

void draw_language_field(const Rect& row, const SettingsData& d, const SettingsColors& c,
                         std::vector<SettingsAction>& out) {
  float right = row.x + row.w, cy = row.y + row.h / 2;
  Rect f{right - 168, cy - 14, 152, 28};
  label(row, f.x, Text::Language, c);
  ImGuiID id = salt_id("settings-language");
  ImGuiID menu = ImHashStr("menu", 0, id);
  // The menu opens at the press, as a desktop's drop-down does: ImGui shows
  // a pop-up only from its second frame, and the release brings that frame.
  // While it is open the field lies under it and cannot be hovered, so a
  // press there is a press outside the menu, which closes it.
  Hit h = interact(f, id, true, true);
  if (h.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  paint(f, c.control_fill, 7);
  static constexpr Text kNames[3] = {Text::SystemDefault, Text::SimplifiedChinese, Text::English};
  size_t current = std::min<size_t>(size_t(d.language), 2);
  draw_text({f.x + 8, f.y, f.w - 30, f.h}, i18n::tr(kNames[current]), c.control_text, Align::Left, 13);
  float x = f.x + f.w - 22 + 7, y = cy;
  unsigned chevron = im(c.control_text);
  dl()->AddLine(ImVec2(x - 3.5f, y - 2), ImVec2(x, y + 2), chevron, 1.2f);
  dl()->AddLine(ImVec2(x + 3.5f, y - 2), ImVec2(x, y + 2), chevron, 1.2f);

  if (h.clicked) {
    if (ImGui::IsPopupOpen(menu, ImGuiPopupFlags_None))
      ImGui::ClosePopupsOverWindow(ImGui::GetCurrentWindow(), false);
    else
      ImGui::OpenPopupEx(menu, ImGuiPopupFlags_None);
  }
  ImGui::SetNextWindowPos(ImVec2(f.x, f.y + f.h + 4));
  ImGui::SetNextWindowSizeConstraints(ImVec2(f.w, 0), ImVec2(FLT_MAX, FLT_MAX));
  // The menu in the body's own colours rather than ImGui's stock ones.
  bool dark = style_is_dark();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 2));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 7);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0, 0.5f));
  ImGui::PushStyleColor(ImGuiCol_PopupBg, dark ? IM_COL32(44, 48, 56, 255) : IM_COL32(255, 255, 255, 255));
  ImGui::PushStyleColor(ImGuiCol_Border, im(dark ? Rgba{41, 41, 41, 41} : Rgba{0, 0, 0, 31}));
  ImGui::PushStyleColor(ImGuiCol_Text, im(c.control_text));
  ImGui::PushStyleColor(ImGuiCol_Header, im(scaled(c.control_fill, 1.6f)));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, im(scaled(c.accent, 0.25f)));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, im(scaled(c.accent, 0.4f)));
  if (ImGui::BeginPopupEx(menu, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove)) {
    {
      host::FontScope font(scaled_size(13));
      for (size_t i = 0; i < 3; ++i) {
        std::string name = "  " + std::string(i18n::tr(kNames[i]));
        ImGui::PushID(int(i));
        if (ImGui::Selectable(name.c_str(), i == current, 0, ImVec2(0, 24))) {
          out.emplace_back(SetLanguage{i18n::LanguageSetting(i)});
          ImGui::CloseCurrentPopup();
        }
        ImGui::PopID();
      }
    }
    ImGui::EndPopup();
  }
  ImGui::PopStyleColor(6);
  ImGui::PopStyleVar(5);
}

void draw_row_body(const Rect& row, const GroupRow& g, const SettingsData& d, const SettingsColors& c,
                   host::Frame& frame, std::vector<SettingsAction>& out) {
  float right = row.x + row.w, cy = row.y + row.h / 2;
  switch (g.kind.kind) {
    case Kind::TextSize:
      label(row, right - 196, Text::TextSize, c);
      draw_segmented(row, d.font_size, c, out);
      break;
    case Kind::LaunchAtLogin:
      if (row_switch(row, Text::LaunchAtLogin, d.launch_at_login, salt_id("settings-autostart"), c))
        out.emplace_back(SetLaunchAtLogin{!d.launch_at_login});
      break;
    case Kind::Language: draw_language_field(row, d, c, out); break;
    case Kind::QuickSearchShortcut:
    case Kind::FullWindowShortcut: {
      bool palette = g.kind.kind == Kind::QuickSearchShortcut;
      Text text = palette ? Text::QuickSearchShortcut : Text::FullWindowShortcut;
      // Both fields alike, as wide as the longer binding needs, and each
      // label keeps its room.
      float labels = std::max(text_width(i18n::tr(Text::QuickSearchShortcut), 13),
                              text_width(i18n::tr(Text::FullWindowShortcut), 13));
      float fw = keycap_field_width({d.hotkeys.palette_keys, d.hotkeys.window_keys}, row.w - 48 - labels);
      Rect f{right - 16 - fw, cy - 14, fw, 28};
      label(row, f.x, text, c);
      float label_end = row.x + 16 + std::min(text_width(i18n::tr(text), 13), f.x - 16 - (row.x + 16));
      draw_keycap_field(frame, f, palette ? hotkey::HotkeySlot::Palette : hotkey::HotkeySlot::Window,
                        palette ? d.hotkeys.palette_keys : d.hotkeys.window_keys, d, c, out, label_end + 16);
      break;
    }
    case Kind::ExcludedHeader: excluded_header(row, d, c, out); break;
    case Kind::ExcludedFolder: folder_row(row, g, d, c, out); break;
    case Kind::NoExcludedFolders: centred_note(row, Text::NoExcludedFolders, c); break;
    case Kind::Version: version_row(row, d, c, out); break;
    case Kind::CheckUpdatesAtLaunch:
      if (row_switch(row, Text::CheckForUpdatesAtLaunch, d.check_updates, salt_id("settings-auto-check"), c))
        out.emplace_back(SetAutoCheckUpdates{!d.check_updates});
      break;
    case Kind::AutoIndexVolumes:
      if (row_switch(row, Text::IndexExternalDisksAutomatically, d.volumes.auto_, salt_id("settings-volumes-auto"), c))
        out.emplace_back(SetAutoIndexVolumes{!d.volumes.auto_});
      break;
    case Kind::Volume: {
      Rect sw{right - 54, cy - 11, 38, 22};
      draw_text({row.x + 16, row.y, sw.x - 16 - (row.x + 16), row.h}, volume_label(g.kind), c.label, Align::Left, 13);
      ImGui::PushID("settings-vol");
      ImGuiID id = ImGui::GetID(g.kind.text.data(), g.kind.text.data() + g.kind.text.size());
      ImGui::PopID();
      if (draw_switch_with_id(sw, g.kind.on, id, c)) out.emplace_back(ToggleVolume{g.kind.text});
      break;
    }
    case Kind::NoVolumes: centred_note(row, Text::NoExternalDisksMounted, c); break;
  }
}

namespace {

// The rows of a card with their notes and the 1-point separators between.
float rows_height(const std::vector<GroupRow>& rows) {
  float h = 0;
  for (const GroupRow& g : rows) h += g.height + g.note_height;
  if (!rows.empty()) h += float(rows.size() - 1);
  return h;
}

constexpr float kCardGap = 20, kTitleGap = 8;

}  // namespace

void draw_card(const std::string& title, const std::vector<GroupRow>& rows, const SettingsData& d,
               const SettingsColors& c, host::Frame& frame, std::vector<SettingsAction>& out, float left, float& y,
               float width) {
  float x = left + 24, w = std::max(width - 48, 0.0f);
  float title_h = line_height(12);
  draw_text({x, y, w, title_h}, title, c.secondary, Align::Left, 12);
  y += title_h + kTitleGap;
  float h = rows_height(rows);
  paint({x, y, w, h}, c.card_fill, 10);
  for (size_t i = 0; i < rows.size(); ++i) {
    const GroupRow& g = rows[i];
    if (i > 0) {
      paint({x, y, w, 1}, c.separator, 0);
      y += 1;
    }
    Rect r{x, y, w, g.height};
    // Rows out of view are skipped, but not the shortcut fields: one that
    // records takes the frame's keys and both remember where they are.
    bool shortcut = g.kind.kind == Kind::QuickSearchShortcut || g.kind.kind == Kind::FullWindowShortcut;
    if (shortcut || ImGui::IsRectVisible(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h + g.note_height)))
      draw_row_body(r, g, d, c, frame, out);
    y += g.height;
    const std::optional<std::string>* notes[3] = {&g.error_note, &g.info_note, &g.hint_note};
    int n = 0;
    for (auto* note : notes) n += bool(*note);
    if (n > 0) {
      float part = (g.note_height - kNoteBottom) / float(n), top = y;
      for (int k = 0; k < 3; ++k) {
        if (!*notes[k]) continue;
        draw_text({x + 16, top + 2, w - 32, part - 2}, **notes[k], k == 0 ? c.error : c.secondary, Align::Left, 11);
        top += part;
      }
    }
    y += g.note_height;
  }
}

std::vector<SettingsAction> draw_body(host::Frame& frame, const SettingsData& d) {
  std::vector<SettingsAction> out;
  SettingsColors c = SettingsColors::make(style_is_dark());
  ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarRounding, 5);
  ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, im(scaled(c.secondary, 0.35f)));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabHovered, im(scaled(c.secondary, 0.55f)));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabActive, im(scaled(c.secondary, 0.7f)));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + 44));
  constexpr ImGuiWindowFlags kArea = ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar |
                                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::BeginChild("settings-area", ImVec2(size.x, std::max(size.y - 44, 1.0f)), false, kArea)) {
    click_away_cancels_recording(d, out);
    forget_drawn_tooltip();
    const std::vector<Card> cards = build_cards(d, support_extra_height());
    // The body's height as this frame lays it out: ImGui would size the
    // scroll range from the last frame's, and as the window draws only
    // when something happens, a note that went or a list that loaded would
    // leave a stale bar (and scroll position) on screen until the next.
    float body_h = kCardGap;
    for (const Card& card : cards) body_h += line_height(12) + kTitleGap + rows_height(card.rows) + kCardGap;
    ImGui::SetNextWindowContentSize(ImVec2(0, body_h));
    if (ImGui::BeginChild("settings-body", ImVec2(0, 0), false,
                          ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings)) {
      ImVec2 origin = ImGui::GetCursorScreenPos();
      // The full width, scroll bar or not: the bar runs in the cards' 24-point
      // margin, so the cards neither shift nor narrow when it appears.
      float width = ImGui::GetWindowWidth();
      float y = origin.y + kCardGap;
      for (const Card& card : cards) {
        draw_card(card.title, card.rows, d, c, frame, out, origin.x, y, width);
        y += kCardGap;
      }
      ImGui::SetCursorScreenPos(origin);
      ImGui::Dummy(ImVec2(width, y - origin.y));
    }
    ImGui::EndChild();
  }
  ImGui::EndChild();
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(4);
  return out;
}

}  // namespace tovalo_app::ui::settings_view
