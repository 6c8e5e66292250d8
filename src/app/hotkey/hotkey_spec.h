// One global-shortcut binding and its text forms: the one "settings.toml"
// stores ("shift+alt+KeyF") and the keycaps the user sees ("Alt", "Shift",
// "F"; "Alt+Shift+F" in running text).
//
// The stored modifier words keep the first platform's names: "ctrl" and
// "control" are the Super key, "cmd" and "command" are Ctrl
// (docs/glossary.md).
//
// Keys are named by the W3C UI Events KeyboardEvent code values. The key
// list below is the registry's: a binding's id is its modifiers shifted
// left by 16, or-ed with the key's index in that list.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo_app::hotkey {

// Modifier bits. Command is Ctrl on Linux, control is Super, alt is Alt;
// the bit values stay those stored in settings and ids.
inline constexpr uint32_t kAlt = 0x1;
inline constexpr uint32_t kControl = 0x8;
inline constexpr uint32_t kShift = 0x200;
inline constexpr uint32_t kCommand = 0x2000;
inline constexpr uint32_t kAllModifiers = kAlt | kControl | kShift | kCommand;

// The registry's key list, in its order.
std::span<const std::string_view> key_codes();
// The index of a key code, letter case ignored; nothing for an unknown name.
std::optional<uint16_t> key_index(std::string_view code);
// The code name of a key index ("" for an index outside the list).
std::string_view key_name(uint16_t index);
// Whether a binding may use the key: the 70 letters, digits, F1 to F12,
// named keys, arrows and punctuation.
bool is_accepted_key(uint16_t index);
// Whether the key types a character (letters, digits, punctuation, Space).
bool types_character(uint16_t index);

struct HotkeySpec {
  uint32_t modifiers = 0;
  uint16_t key = 0;  // index in key_codes()
  uint32_t id = 0;

  // A binding with its id worked out; `key` must be a valid index.
  static HotkeySpec make(uint32_t modifiers, uint16_t key);
  // The same from a code name; nothing for an unknown name.
  static std::optional<HotkeySpec> make(uint32_t modifiers, std::string_view code);

  bool operator==(const HotkeySpec&) const = default;
};

// Whether the modifiers are enough for the key: at least one, and more
// than Shift for a key that types a character, since Shift+K would take
// capital K from every program on the desktop.
bool modifiers_suffice(uint32_t modifiers, uint16_t key);

// Reads the text form: parts split at "+", blanks around each trimmed,
// letter case ignored; "shift", "control"/"ctrl", "alt"/"option",
// "super"/"cmd"/"command"/"cmdorctrl"/"cmdorcontrol"/"commandorctrl"/
// "commandorcontrol" are modifiers, and the first other part is the key,
// which must be the last part. The error says what was wrong.
std::expected<HotkeySpec, std::string> parse(std::string_view text);

// The text form written to "settings.toml": "shift+", "control+", "alt+",
// "super+" for the bits set, in that order, then the key's code name.
std::string to_text(const HotkeySpec& spec);

// The keycaps joined by "+" ("Alt+Shift+Space"), for notes and log lines.
std::string display_name(const HotkeySpec& spec);

// The palette's defaults, tried in order, and the window's single default.
inline constexpr uint16_t kSpaceIndex = 62;
inline constexpr uint16_t kKeyFIndex = 24;
inline const std::array<HotkeySpec, 3> kPaletteDefaults = {
    HotkeySpec{kAlt, kSpaceIndex, (kAlt << 16) | kSpaceIndex},
    HotkeySpec{kAlt | kShift, kSpaceIndex, ((kAlt | kShift) << 16) | kSpaceIndex},
    HotkeySpec{kAlt | kShift | kControl, kSpaceIndex, ((kAlt | kShift | kControl) << 16) | kSpaceIndex},
};
inline const HotkeySpec kWindowDefault{kAlt | kShift, kKeyFIndex, ((kAlt | kShift) << 16) | kKeyFIndex};

}  // namespace tovalo_app::hotkey

namespace tovalo_app::ui::hotkey_keys {

// One keycap text per modifier, always Ctrl (command), Super (control), Alt,
// Shift in that order, then one for
// the key ("A", "7", "F5", "Space", "←", "[", ...; a key outside the
// accepted ones shows its code name).
std::vector<std::string> display_keys(const hotkey::HotkeySpec& spec);

}  // namespace tovalo_app::ui::hotkey_keys
