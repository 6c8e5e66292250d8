#include "app/ui/settings/settings_controls.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/hotkey/hotkey_spec.h"
#include "app/hotkey/x11_keycode_names.h"
#include "app/i18n/i18n.h"
#include "app/ui/host/fonts.h"
#include "app/ui/widgets/text_fit.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/tooltip.h"
#include "app/ui/widgets/window_look.h"

namespace tovalo_app::ui::settings_view {

using i18n::Text;

Rgba scaled(Rgba c, float f) { return theme::scale(c, f); }
unsigned im(Rgba c) { return theme::premul(c[0], c[1], c[2], c[3]); }

SettingsColors SettingsColors::make(bool dark) {
  auto pick = [dark](Rgba light, Rgba dk) { return dark ? dk : light; };
  SettingsColors c{};
  c.label = pick({31, 36, 43, 255}, {228, 231, 235, 255});
  c.secondary = pick({107, 114, 128, 255}, {139, 146, 154, 255});
  c.card_fill = pick({0, 0, 0, 5}, {10, 10, 10, 10});
  c.separator = pick({0, 0, 0, 18}, {20, 20, 20, 20});
  c.control_fill = pick({0, 0, 0, 10}, {20, 20, 20, 20});
  c.control_text = pick({26, 29, 34, 255}, {242, 244, 247, 255});
  c.selected_fill = pick({255, 255, 255, 255}, {41, 41, 41, 41});
  c.selected_text = pick({31, 36, 43, 255}, {255, 255, 255, 255});
  c.unselected_text = pick({107, 114, 128, 255}, {139, 146, 154, 255});
  c.accent = pick({0, 122, 255, 255}, {10, 132, 255, 255});
  c.on_accent = {255, 255, 255, 255};
  c.knob_shadow = {0, 0, 0, 51};
  c.keycap_fill = pick({0, 0, 0, 13}, {26, 26, 26, 26});
  c.keycap_text = pick({75, 85, 99, 255}, {198, 203, 209, 255});
  c.button_fill = pick({0, 0, 0, 13}, {26, 26, 26, 26});
  c.button_text = pick({75, 85, 99, 255}, {198, 203, 209, 255});
  c.path_text = pick({31, 36, 43, 255}, {228, 231, 235, 255});
  c.remove_icon = pick({107, 114, 128, 255}, {139, 146, 154, 255});
  c.error = pick({185, 28, 28, 255}, {248, 113, 113, 255});
  return c;
}

bool style_is_dark() {
  const ImVec4& bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  return bg.x + bg.y + bg.z < 1.5f;
}

// ---- text ----

float scaled_size(float size) { return size * host::font::scale(); }

float line_height(float size) { return host::measure_text(scaled_size(size), "Ag").second; }

void draw_text(const host::Rect& r, std::string_view text, Rgba colour, Align align, float size) {
  if (text.empty() || !(r.w > 0)) return;
  float px = scaled_size(size);
  std::string line = fit_line(text, px, r.w);
  auto [w, h] = host::measure_text(px, line);
  float x = r.x;
  if (align == Align::Centre) x = r.x + (r.w - w) / 2;
  if (align == Align::Right) x = r.x + r.w - w;
  host::draw_text(ImGui::GetWindowDrawList(), px, x, r.y + (r.h - h) / 2, im(colour), line);
}

float text_width(std::string_view text, float size) {
  if (text.empty()) return 0;
  return host::measure_text(scaled_size(size), text).first;
}

// ---- hit-testing ----

namespace {

ImRect to_imrect(const host::Rect& r) { return ImRect(r.x, r.y, r.x + r.w, r.y + r.h); }

ImDrawList* dl() { return ImGui::GetWindowDrawList(); }

void paint(const host::Rect& r, Rgba c, float rounding) {
  dl()->AddRectFilled(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), im(c), rounding);
}

}  // namespace

Hit interact(const host::Rect& r, ImGuiID id, bool clickable, bool on_press) {
  Hit h;
  ImRect bb = to_imrect(r);
  if (!ImGui::ItemAdd(bb, id)) return h;
  if (clickable) {
    h.clicked = ImGui::ButtonBehavior(bb, id, &h.hovered, &h.held, on_press ? ImGuiButtonFlags_PressedOnClick : 0);
  } else {
    h.hovered = ImGui::ItemHoverable(bb, id);
    if (h.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_NotAllowed);
  }
  return h;
}

ImGuiID salt_id(std::string_view salt) { return ImGui::GetID(salt.data(), salt.data() + salt.size()); }

ImGuiID salt_id(std::string_view salt, int index) {
  ImGui::PushID(salt.data(), salt.data() + salt.size());
  ImGuiID id = ImGui::GetCurrentWindow()->GetID(index);
  ImGui::PopID();
  return id;
}

// ---- switch ----

bool draw_switch_with_id(const host::Rect& r, bool on, ImGuiID id, const SettingsColors& c) {
  Hit h = interact(r, id);
  Rgba track = hit_look(on ? c.accent : c.control_fill, h, 0.85f, 1.15f);
  paint(r, track, 11);
  float cy = r.y + r.h / 2;
  ImVec2 knob(on ? r.x + r.w - 11 : r.x + 11, cy);
  ImVec2 shadow(knob.x, knob.y + 1);
  dl()->AddCircleFilled(shadow, 11.5f, im(scaled(c.knob_shadow, 0.3f)), 32);
  dl()->AddCircleFilled(shadow, 10.75f, im(scaled(c.knob_shadow, 0.55f)), 32);
  dl()->AddCircleFilled(shadow, 10, im(c.knob_shadow), 32);
  dl()->AddCircleFilled(knob, 9, im(c.on_accent), 32);
  return h.clicked;
}

// ---- segmented control ----

void draw_segmented(const host::Rect& row, tovalo_app::settings::FontSize selected, const SettingsColors& c,
                    std::vector<SettingsAction>& out) {
  float right = row.x + row.w, cy = row.y + row.h / 2;
  host::Rect track{right - 196, cy - 14, 180, 28};
  paint(track, c.control_fill, 7);
  host::Rect inner{track.x + 2, track.y + 2, track.w - 4, track.h - 4};
  float w = std::max((inner.w - 4) / 3, 0.0f);
  static constexpr Text kLabels[3] = {Text::TextSizeSmall, Text::TextSizeStandard, Text::TextSizeLarge};
  std::optional<int> clicked;
  for (int i = 0; i < 3; ++i) {
    host::Rect seg{inner.x + float(i) * (w + 2), inner.y, w, inner.h};
    Hit h = interact(seg, salt_id("settings-segment", i));
    bool is_selected = int(selected) == i;
    if (is_selected)
      paint(seg, h.held ? scaled(c.selected_fill, 0.8f) : c.selected_fill, 6);
    else if (h.held)
      paint(seg, scaled(c.control_fill, 2), 6);
    else if (h.hovered)
      paint(seg, scaled(c.control_fill, 1.6f), 6);
    draw_text(seg, i18n::tr(kLabels[i]), is_selected ? c.selected_text : c.unselected_text, Align::Centre, 12);
    if (h.clicked) clicked = i;
  }
  if (clicked) out.emplace_back(SetFontSize{tovalo_app::settings::FontSize(*clicked)});
}

// ---- keycap field ----

namespace {

// The field rectangles live in the top-level window's storage under an
// identity of their own, so the rule that reads them need not be drawn
// inside the same child area as the fields.
ImGuiID field_key(hotkey::HotkeySlot slot) {
  ImGuiID seed = ImHashStr("settings-keycap-field");
  int s = int(slot);
  return ImHashData(&s, sizeof s, seed);
}

ImGuiStorage* field_storage() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  return w ? &w->RootWindow->StateStorage : nullptr;
}

ImGuiID sub_key(ImGuiID key, int part) { return ImHashData(&part, sizeof part, key); }

void remember_field(hotkey::HotkeySlot slot, const host::Rect& r) {
  ImGuiStorage* st = field_storage();
  if (!st) return;
  ImGuiID key = field_key(slot);
  st->SetBool(sub_key(key, 0), true);
  st->SetFloat(sub_key(key, 1), r.x);
  st->SetFloat(sub_key(key, 2), r.y);
  st->SetFloat(sub_key(key, 3), r.w);
  st->SetFloat(sub_key(key, 4), r.h);
}

bool is_modifier(host::Key k) {
  using K = host::Key;
  return k == K::ShiftLeft || k == K::ShiftRight || k == K::ControlLeft || k == K::ControlRight || k == K::AltLeft ||
         k == K::AltRight || k == K::SuperLeft || k == K::SuperRight;
}

ImGuiID tooltip_key() { return ImHashStr("settings-keycap-tooltip"); }

void remember_tooltip(const host::Rect& r) {
  ImGuiStorage* st = field_storage();
  if (!st) return;
  ImGuiID key = tooltip_key();
  st->SetBool(sub_key(key, 0), true);
  st->SetFloat(sub_key(key, 1), r.x);
  st->SetFloat(sub_key(key, 2), r.y);
  st->SetFloat(sub_key(key, 3), r.w);
  st->SetFloat(sub_key(key, 4), r.h);
}

// The look of the result window's gear tooltip: the two windows share
// their fill, edge and text colours.
void field_tooltip(std::string_view text, const host::Rect& field, float free_left) {
  const float px = scaled_size(tooltip::kTextSize);
  ImVec2 display = ImGui::GetIO().DisplaySize;
  host::Rect box = keycap_tooltip_place(tooltip::measure(text, px), field, free_left, display.x, display.y);
  tooltip::draw(box, text, px, tooltip::colors_of(look::colors(style_is_dark())));
  remember_tooltip(box);
}

}  // namespace

std::optional<host::Rect> drawn_tooltip() {
  ImGuiStorage* st = field_storage();
  if (!st) return std::nullopt;
  ImGuiID key = tooltip_key();
  if (!st->GetBool(sub_key(key, 0), false)) return std::nullopt;
  return host::Rect{st->GetFloat(sub_key(key, 1)), st->GetFloat(sub_key(key, 2)), st->GetFloat(sub_key(key, 3)),
                    st->GetFloat(sub_key(key, 4))};
}

void forget_drawn_tooltip() {
  if (ImGuiStorage* st = field_storage()) st->SetBool(sub_key(tooltip_key(), 0), false);
}

host::Rect keycap_tooltip_place(host::Rect box, const host::Rect& field, float free_left, float width, float height) {
  box.x = field.x - 8 - box.w;
  box.y = field.y + (field.h - box.h) / 2;
  if (box.x < free_left) {
    box.x = field.x + field.w - box.w;
    box.y = field.y + field.h + 4;
  }
  return tooltip::keep_inside(box, width, height);
}

float keycap_field_width(const std::vector<std::vector<std::string>>& bindings, float room) {
  float need = 0;
  for (const auto& keys : bindings) {
    float total = 0;
    for (float w : draw_keycaps(keys)) total += w;
    if (!keys.empty()) total += 4 * float(keys.size() - 1);
    need = std::max(need, total + 16);
  }
  return std::max(152.0f, std::min(need, room));
}

std::optional<host::Rect> remembered_field(hotkey::HotkeySlot slot) {
  ImGuiStorage* st = field_storage();
  if (!st) return std::nullopt;
  ImGuiID key = field_key(slot);
  if (!st->GetBool(sub_key(key, 0), false)) return std::nullopt;
  return host::Rect{st->GetFloat(sub_key(key, 1)), st->GetFloat(sub_key(key, 2)), st->GetFloat(sub_key(key, 3)),
                    st->GetFloat(sub_key(key, 4))};
}

std::vector<float> draw_keycaps(const std::vector<std::string>& keys) {
  std::vector<float> widths;
  widths.reserve(keys.size());
  for (const auto& k : keys) widths.push_back(text_width(k, 11) + 12);
  return widths;
}

KeycapLayout keycap_layout(const std::vector<float>& widths, const host::Rect& field) {
  float total = 0;
  for (float w : widths) total += w;
  if (!widths.empty()) total += 4 * float(widths.size() - 1);
  KeycapLayout l;
  float right = field.x + field.w;
  l.first_x = total <= field.w - 16 ? field.x + field.w / 2 - total / 2 : field.x + 8;
  float x = l.first_x;
  for (float w : widths) {
    if (x + w > right - 8 + 0.01f) break;
    ++l.shown;
    x += w + 4;
  }
  return l;
}

uint32_t modifier_bits(const host::Mods& m) {
  uint32_t bits = 0;
  if (m.ctrl) bits |= hotkey::kCommand;
  if (m.super) bits |= hotkey::kControl;
  if (m.alt) bits |= hotkey::kAlt;
  if (m.shift) bits |= hotkey::kShift;
  return bits;
}

std::optional<RecordedKey> take_recorded_key(host::Frame& frame) {
  std::optional<RecordedKey> got;
  // On this desktop Ctrl+C, X and V reach the window as key presses like
  // any other, so they are recorded here with the rest.
  frame.take_keys_if([&](const host::KeyEvent& k) {
    if (!k.pressed) return false;
    if (!got && !k.repeat && !is_modifier(k.key)) got = RecordedKey{k.key, k.scancode, modifier_bits(k.mods)};
    return true;
  });
  // A combination the input method keeps for itself (fcitx5 holds
  // Ctrl+Alt+H and Ctrl+Alt+J for its spelling hints) never reaches the
  // window: it comes as a press the input method took.
  for (const host::KeyEvent& k : frame.taken())
    if (!got && k.pressed && !k.repeat && !is_modifier(k.key))
      got = RecordedKey{k.key, k.scancode, modifier_bits(k.mods), true};
  if (!got && frame.held().alt)
    for (const std::string& t : frame.texts())
      if (t == " " || t == "\u00A0") {
        got = RecordedKey{host::Key::Space, 0, modifier_bits(frame.held())};
        break;
      }
  frame.set_texts({});
  if (ImGui::GetCurrentContext()) ImGui::GetIO().InputQueueCharacters.resize(0);
  return got;
}

SettingsAction recorded_key_action(hotkey::HotkeySlot slot, const RecordedKey& key, const hotkey::HotkeySnapshot& hk) {
  using host::Key;
  if (key.key == Key::Backspace || key.key == Key::Delete) return ResetHotkey{slot};
  if (key.key == Key::Escape) return CancelRecording{};
  auto note = [slot](Text text) { return SetRecordingNote{slot, std::string(i18n::tr(text))}; };
  // The layout's own key for the keycode, as the grab will see it; the
  // window library's US-keyboard name only when the layout cannot be read.
  std::optional<std::string> code;
  if (key.scancode > 0) code = hotkey::code_for_keycode(key.scancode);
  if (!code) code = std::string(host::code_name(key.key));
  std::optional<uint16_t> index = hotkey::key_index(*code);
  if (!index || !hotkey::is_accepted_key(*index)) return note(Text::UnsupportedKey);
  uint32_t mods = key.modifiers & hotkey::kAllModifiers;
  if (!hotkey::modifiers_suffice(mods, *index)) return note(Text::ModifierKeyRequired);
  hotkey::HotkeySpec spec = hotkey::HotkeySpec::make(mods, *index);
  const auto& other = slot == hotkey::HotkeySlot::Palette ? hk.window : hk.palette;
  if (other && other->modifiers == spec.modifiers && other->key == spec.key) return note(Text::ShortcutUsedElsewhere);
  // Said as a combination another program has taken is.
  if (key.taken)
    return SetRecordingNote{slot, fmt::format("{}: {}", i18n::tr(Text::ShortcutRegistrationFailed), "已被输入法占用")};
  return CommitHotkey{slot, spec};
}

void draw_keycap_field(host::Frame& frame, const host::Rect& r, hotkey::HotkeySlot slot,
                       const std::vector<std::string>& keys, const SettingsData& d, const SettingsColors& c,
                       std::vector<SettingsAction>& out, float free_left) {
  remember_field(slot, r);
  Hit h = interact(r, salt_id("settings-keycaps", int(slot)));
  bool recording = d.recording == slot;
  if (recording) {
    paint(r, hit_look(c.selected_fill, h, 0.8f, 0.9f), 7);
    draw_text({r.x + 8, r.y, r.w - 16, r.h}, i18n::tr(Text::PressShortcut), c.selected_text, Align::Centre, 13);
    if (auto key = take_recorded_key(frame)) out.push_back(recorded_key_action(slot, *key, d.hotkeys));
    // No tooltip: the hint under the row already says how to cancel.
  } else {
    paint(r, hit_look(c.control_fill, h, 2, 1.5f), 7);
    std::vector<float> widths = draw_keycaps(keys);
    KeycapLayout l = keycap_layout(widths, r);
    float x = l.first_x, cy = r.y + r.h / 2;
    for (size_t i = 0; i < l.shown; ++i) {
      host::Rect cap{x, cy - 10, widths[i], 20};
      paint(cap, c.keycap_fill, 4);
      draw_text(cap, keys[i], c.keycap_text, Align::Centre, 11);
      x += widths[i] + 4;
    }
    // Not once pressed (the field records from the click on), nor while
    // another window has the keyboard.
    if (h.hovered && !h.held && !h.clicked && frame.info().focused != false)
      field_tooltip(i18n::tr(d.recording ? Text::ClickToRecordNewShortcut : Text::ClickToRecordShortcut), r, free_left);
  }
  if (h.clicked) {
    if (recording)
      out.emplace_back(CancelRecording{});
    else
      out.emplace_back(StartRecording{slot});
  }
}

void click_away_cancels_recording(const SettingsData& d, std::vector<SettingsAction>& out) {
  if (!d.recording) return;
  if (!ImGui::IsMouseClicked(ImGuiMouseButton_Left) || !ImGui::IsMousePosValid()) return;
  ImVec2 p = ImGui::GetIO().MousePos;
  std::optional<host::Rect> r = remembered_field(*d.recording);
  bool inside = r && p.x >= r->x && p.x <= r->x + r->w && p.y >= r->y && p.y <= r->y + r->h;
  if (!inside) out.emplace_back(CancelRecording{});
}

}  // namespace tovalo_app::ui::settings_view
