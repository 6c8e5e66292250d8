// The pieces the settings body is drawn with: its colour set, one-line
// text, the hand-drawn controls (switch, segmented text-size control,
// shortcut keycap field with key recording), and the cards' rows with
// their notes. Every control is a rectangle placed by the body and
// registered with ImGui for hovering and clicks under an identity of the
// current window's ID stack; none keeps state between frames except the
// two shortcut fields' rectangles, which the click-away rule reads back.
//
// Main thread, inside the settings viewport's frame, with its ImGui
// context current.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "app/hotkey/hotkey_runtime.h"
#include "app/ui/host/host.h"
#include "app/ui/settings/settings_view.h"



namespace tovalo_app::ui::settings_view {

// A colour as the design gives it: red, green, blue, alpha with the colour
// channels premultiplied. Scaled colours are worked out on these bytes;
// ImGui, which blends straight alpha, gets them through im().
using Rgba = std::array<uint8_t, 4>;
// Each byte × f, + 0.5, truncated, capped at 255 (alpha included).
Rgba scaled(Rgba c, float f);
inline Rgba dimmed(Rgba c) { return scaled(c, 0.5f); }
unsigned im(Rgba c);

struct SettingsColors {
  Rgba label, secondary, card_fill, separator, control_fill, control_text, selected_fill, selected_text,
      unselected_text, accent, on_accent, knob_shadow, keycap_fill, keycap_text, button_fill, button_text, path_text,
      remove_icon, error;
  static SettingsColors make(bool dark);
};
// Whether the current ImGui style is the dark one (the theme sets the
// whole style, so its window colour tells).
bool style_is_dark();

// ---- text ----

enum class Align { Left, Centre, Right };
// A text size given at the standard scale, times the process-wide text
// scale.
float scaled_size(float size);
// The line height of the proportional font at size × the text scale.
float line_height(float size);
// One row of text at size × the text scale, cut with "…" to the
// rectangle's width, placed by `align` and centred vertically; nothing for
// an empty text or a rectangle without width.
void draw_text(const host::Rect& r, std::string_view text, Rgba colour, Align align, float size);
// The one-row width of the text at size × the text scale.
float text_width(std::string_view text, float size);

// ---- hit-testing ----

struct Hit {
  bool hovered = false, held = false, clicked = false;
};
// A control's colour as the pointer finds it: scaled by `held` while the
// pointer is down on it, by `hovered` while it is over it.
inline Rgba hit_look(Rgba c, const Hit& h, float held, float hovered) {
  return h.held ? scaled(c, held) : h.hovered ? scaled(c, hovered) : c;
}
// Registers the rectangle under `id` in the current window: for clicks,
// or for hovering only (a disabled control, which shows the not-allowed
// cursor while hovered). A click is a press and release on the control;
// `on_press` reports it at the press instead.
Hit interact(const host::Rect& r, ImGuiID id, bool clickable = true, bool on_press = false);
// `id` of the current ID stack combined with a salt, and with an index.
ImGuiID salt_id(std::string_view salt);
ImGuiID salt_id(std::string_view salt, int index);

// ---- controls ----

// The 38 × 22 switch; true when it was clicked this frame. The knob shows
// `on` as the snapshot gives it; the caller emits the negated value.
bool draw_switch_with_id(const host::Rect& r, bool on, ImGuiID id, const SettingsColors& c);

// The text-size segments in the row: a click on one (the selected one too)
// emits SetFontSize.
void draw_segmented(const host::Rect& row, tovalo_app::settings::FontSize selected, const SettingsColors& c,
                    std::vector<SettingsAction>& out);

// Where the keycaps of a field go: the first one's left edge and how many
// fit before right − 8; `widths` are the caps' widths.
struct KeycapLayout {
  float first_x = 0;
  size_t shown = 0;
};
KeycapLayout keycap_layout(const std::vector<float>& widths, const host::Rect& field);
// Each cap's width: its text at 11 plus 12.
std::vector<float> draw_keycaps(const std::vector<std::string>& keys);
// The width both shortcut fields share: 152, or what the longer of the
// bindings needs to show every cap with 8 points at either end, but no more
// than `room`. The keys read as their names here (Ctrl, Super, Alt, Shift)
// where the design drew one glyph each, so four modifiers and a key
// outgrow 152.
float keycap_field_width(const std::vector<std::vector<std::string>>& bindings, float room);

// Where a shortcut field's tooltip goes, `box` giving its size: in the
// field's row, left of the field and centred on it, so that it covers
// neither the next row nor the notes under this one; below the field and
// right-aligned with it when that would reach left of `free_left` (the
// end of the row's label). Kept inside a window of `width` × `height`.
host::Rect keycap_tooltip_place(host::Rect box, const host::Rect& field, float free_left, float width, float height);

// The shortcut field of `slot` (152 × 28 unless the binding needs more):
// the keycaps of its binding, or "Press shortcut…" while it records, when
// it also takes this frame's key presses and typed text out of `frame`.
// While idle and hovered it shows its tooltip, which stays right of
// `free_left`; while recording the hint under the row says it all.
void draw_keycap_field(host::Frame& frame, const host::Rect& r, hotkey::HotkeySlot slot,
                       const std::vector<std::string>& keys, const SettingsData& d, const SettingsColors& c,
                       std::vector<SettingsAction>& out, float free_left);
// The shortcut tooltip drawn in this frame's body, if one was (for tests);
// the body forgets the last one before it draws the fields.
std::optional<host::Rect> drawn_tooltip();
void forget_drawn_tooltip();

// A key recorded while a field records: the window library's key, its X
// keycode (0 when none) and the binding's modifier bits.
struct RecordedKey {
  host::Key key = host::Key::Other;
  int scancode = 0;
  uint32_t modifiers = 0;
  // The input method took the press as a shortcut of its own: the
  // combination is another program's.
  bool taken = false;
  bool operator==(const RecordedKey&) const = default;
};
// Ctrl is the binding's command bit, Super its control bit, Alt its alt
// bit, Shift its shift bit.
uint32_t modifier_bits(const host::Mods& m);
// The first key press of the frame that is no modifier and no automatic
// repeat (or a space typed with Alt held), with its modifiers. Every key
// press and every typed character is taken out of the frame, and out of
// ImGui's input, so nothing drawn after the field reacts to them.
std::optional<RecordedKey> take_recorded_key(host::Frame& frame);
// What a recorded key does for `slot`: Backspace or Delete resets, Escape
// cancels, any other key is committed if it is one of the keys a binding
// may use, has a modifier and is not the other slot's binding; otherwise
// a note says why not.
SettingsAction recorded_key_action(hotkey::HotkeySlot slot, const RecordedKey& key, const hotkey::HotkeySnapshot& hk);

// While a field records, a primary press outside the rectangle that field
// had in the last frame cancels the recording.
void click_away_cancels_recording(const SettingsData& d, std::vector<SettingsAction>& out);
// The field rectangle remembered for `slot`, if any.
std::optional<host::Rect> remembered_field(hotkey::HotkeySlot slot);

// ---- rows ----

struct RowKind {
  enum class Kind {
    TextSize,
    LaunchAtLogin,
    Language,
    QuickSearchShortcut,
    FullWindowShortcut,
    ExcludedHeader,
    ExcludedFolder,
    NoExcludedFolders,
    Version,
    CheckUpdatesAtLaunch,
    AutoIndexVolumes,
    Volume,
    NoVolumes,
  };
  Kind kind = Kind::TextSize;
  size_t index = 0;  // ExcludedFolder
  std::string text;  // ExcludedFolder: the path; Volume: the name
  bool on = false, mounted = false;  // Volume
  bool operator==(const RowKind&) const = default;
};

struct GroupRow {
  RowKind kind;
  float height = 44, note_height = 0;
  std::optional<std::string> error_note, info_note, hint_note;
};

struct Card {
  std::string title;
  std::vector<GroupRow> rows;
};

// The five cards of the snapshot, their rows and notes in the display
// language of the moment; `note_line` is the height each note adds.
std::vector<Card> build_cards(const SettingsData& d, float note_line);
// The note height of the text-size scale in use: the line at 11 plus 2.
float support_extra_height();
// Below a row's last note, before the separator of the next row: the
// toolkit's line is the font's height with no leading, so a note's
// descenders would sit on the separator without it.
inline constexpr float kNoteBottom = 6;

// The Version row's right-hand block for a row `row_w` wide: where the
// version text, divider, status and button go, and the status's room.
struct VersionLayout {
  float block_left = 0, version_x = 0, divider_x = 0, status_x = 0, status_w = 0, button_x = 0;
};
VersionLayout version_layout(float left, float right, float lw, float bw, float vw, float sw);

// The label of a volume row: the name, or the name with the full-width
// parenthesised not-mounted text.
std::string volume_label(const RowKind& row);

void draw_card(const std::string& title, const std::vector<GroupRow>& rows, const SettingsData& d,
               const SettingsColors& c, host::Frame& frame, std::vector<SettingsAction>& out, float left, float& y,
               float width);
void draw_row_body(const host::Rect& row, const GroupRow& g, const SettingsData& d, const SettingsColors& c,
                   host::Frame& frame, std::vector<SettingsAction>& out);
void draw_language_field(const host::Rect& row, const SettingsData& d, const SettingsColors& c,
                         std::vector<SettingsAction>& out);

}  // namespace tovalo_app::ui::settings_view
