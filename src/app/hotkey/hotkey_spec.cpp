#include "app/hotkey/hotkey_spec.h"

#include <fmt/format.h>

#include "util/debug_form.h"

namespace tovalo_app::hotkey {
namespace {

// The W3C code values in the order of that specification's sections:
// writing-system keys, functional keys, control pad, arrows, numpad,
// function row, media keys.
constexpr std::string_view kKeyCodes[] = {
    "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma",
    "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
    "Equal", "IntlBackslash", "IntlRo", "IntlYen",
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM",
    "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ",
    "Minus", "Period", "Quote", "Semicolon", "Slash",
    "AltLeft", "AltRight", "Backspace", "CapsLock", "ContextMenu", "ControlLeft", "ControlRight", "Enter",
    "MetaLeft", "MetaRight", "ShiftLeft", "ShiftRight", "Space", "Tab", "Convert", "KanaMode",
    "Lang1", "Lang2", "Lang3", "Lang4", "Lang5", "NonConvert",
    "Delete", "End", "Help", "Home", "Insert", "PageDown", "PageUp",
    "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp",
    "NumLock", "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7",
    "Numpad8", "Numpad9", "NumpadAdd", "NumpadBackspace", "NumpadClear", "NumpadClearEntry", "NumpadComma",
    "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEqual", "NumpadHash", "NumpadMemoryAdd",
    "NumpadMemoryClear", "NumpadMemoryRecall", "NumpadMemoryStore", "NumpadMemorySubtract", "NumpadMultiply",
    "NumpadParenLeft", "NumpadParenRight", "NumpadStar", "NumpadSubtract",
    "Escape", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    "Fn", "FnLock", "PrintScreen", "ScrollLock", "Pause",
    "BrowserBack", "BrowserFavorites", "BrowserForward", "BrowserHome", "BrowserRefresh", "BrowserSearch",
    "BrowserStop", "Eject", "LaunchApp1", "LaunchApp2", "LaunchMail", "MediaPlayPause", "MediaSelect",
    "MediaStop", "MediaTrackNext", "MediaTrackPrevious", "Power", "Sleep", "AudioVolumeDown",
    "AudioVolumeMute", "AudioVolumeUp", "WakeUp",
};
constexpr size_t kKeyCount = sizeof(kKeyCodes) / sizeof(kKeyCodes[0]);

static_assert(kKeyCodes[kSpaceIndex] == "Space");
static_assert(kKeyCodes[kKeyFIndex] == "KeyF");

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<uint32_t> modifier_of(std::string_view word) {
  struct Word {
    std::string_view text;
    uint32_t bit;
  };
  static constexpr Word kWords[] = {
      {"shift", kShift},         {"control", kControl},          {"ctrl", kControl},
      {"alt", kAlt},             {"option", kAlt},               {"super", kCommand},
      {"cmd", kCommand},         {"command", kCommand},          {"cmdorctrl", kCommand},
      {"cmdorcontrol", kCommand}, {"commandorctrl", kCommand},   {"commandorcontrol", kCommand},
  };
  for (const Word& w : kWords)
    if (equal_ignoring_case(word, w.text)) return w.bit;
  return std::nullopt;
}

bool in_range(uint16_t index, std::string_view first, std::string_view last) {
  auto a = key_index(first), b = key_index(last);
  return a && b && index >= *a && index <= *b;
}

}  // namespace

std::span<const std::string_view> key_codes() { return {kKeyCodes, kKeyCount}; }

std::optional<uint16_t> key_index(std::string_view code) {
  for (size_t i = 0; i < kKeyCount; ++i)
    if (equal_ignoring_case(code, kKeyCodes[i])) return static_cast<uint16_t>(i);
  return std::nullopt;
}

std::string_view key_name(uint16_t index) { return index < kKeyCount ? kKeyCodes[index] : std::string_view(); }

bool is_accepted_key(uint16_t index) {
  if (index >= kKeyCount) return false;
  if (in_range(index, "KeyA", "KeyZ") || in_range(index, "Digit0", "Digit9") || in_range(index, "F1", "F12") ||
      in_range(index, "ArrowDown", "ArrowUp"))
    return true;
  static constexpr std::string_view kOthers[] = {
      "Space", "Enter", "Tab", "Home", "End", "PageUp", "PageDown", "Minus", "Equal", "BracketLeft",
      "BracketRight", "Backslash", "Semicolon", "Quote", "Comma", "Period", "Slash", "Backquote",
  };
  for (std::string_view k : kOthers)
    if (kKeyCodes[index] == k) return true;
  return false;
}

bool types_character(uint16_t index) {
  if (index >= kKeyCount) return false;
  return in_range(index, "Backquote", "Slash") || kKeyCodes[index] == "Space";
}

bool modifiers_suffice(uint32_t modifiers, uint16_t key) {
  uint32_t mods = modifiers & kAllModifiers;
  if (mods == 0) return false;
  return mods != kShift || !types_character(key);
}

HotkeySpec HotkeySpec::make(uint32_t modifiers, uint16_t key) {
  return HotkeySpec{modifiers, key, (modifiers << 16) | key};
}

std::optional<HotkeySpec> HotkeySpec::make(uint32_t modifiers, std::string_view code) {
  auto k = key_index(code);
  if (!k) return std::nullopt;
  return make(modifiers, *k);
}

std::expected<HotkeySpec, std::string> parse(std::string_view text) {
  uint32_t mods = 0;
  std::optional<uint16_t> key;
  std::string_view rest = text;
  for (;;) {
    size_t plus = rest.find('+');
    std::string_view part = trim(rest.substr(0, plus));
    if (key) return std::unexpected(fmt::format("快捷键在按键之后还有内容: {}", util::debug_str(text)));
    if (auto m = modifier_of(part)) {
      mods |= *m;
    } else {
      key = key_index(part);
      if (!key) return std::unexpected(fmt::format("未知按键 {}: {}", util::debug_str(part), util::debug_str(text)));
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (!key) return std::unexpected(fmt::format("快捷键缺少按键: {}", util::debug_str(text)));
  return HotkeySpec::make(mods, *key);
}

std::string to_text(const HotkeySpec& spec) {
  std::string out;
  if (spec.modifiers & kShift) out += "shift+";
  if (spec.modifiers & kControl) out += "control+";
  if (spec.modifiers & kAlt) out += "alt+";
  if (spec.modifiers & kCommand) out += "super+";
  out += key_name(spec.key);
  return out;
}

std::string display_name(const HotkeySpec& spec) {
  std::string out;
  for (const std::string& k : ui::hotkey_keys::display_keys(spec)) out += (out.empty() ? "" : "+") + k;
  return out;
}

}  // namespace tovalo_app::hotkey

namespace tovalo_app::ui::hotkey_keys {

std::vector<std::string> display_keys(const hotkey::HotkeySpec& spec) {
  std::vector<std::string> out;
  // A Linux keyboard has no command or option key: each modifier reads as
  // the key that does its work here (command is Ctrl, control is Super).
  if (spec.modifiers & hotkey::kCommand) out.emplace_back("Ctrl");
  if (spec.modifiers & hotkey::kControl) out.emplace_back("Super");
  if (spec.modifiers & hotkey::kAlt) out.emplace_back("Alt");
  if (spec.modifiers & hotkey::kShift) out.emplace_back("Shift");

  std::string_view code = hotkey::key_name(spec.key);
  if (code.size() == 4 && code.starts_with("Key")) {
    out.emplace_back(code.substr(3));
  } else if (code.size() == 6 && code.starts_with("Digit")) {
    out.emplace_back(code.substr(5));
  } else {
    struct Glyph {
      std::string_view code, text;
    };
    static constexpr Glyph kGlyphs[] = {
        {"Backquote", "`"},   {"Backslash", "\\"},  {"BracketLeft", "["}, {"BracketRight", "]"},
        {"Comma", ","},       {"Period", "."},      {"Slash", "/"},       {"Semicolon", ";"},
        {"Quote", "'"},       {"Minus", "-"},       {"Equal", "="},       {"ArrowUp", "↑"},
        {"ArrowDown", "↓"},   {"ArrowLeft", "←"},   {"ArrowRight", "→"},
    };
    std::string_view text = code;  // F1..F12, Enter, Space, Tab, Home, ... and every other code
    for (const Glyph& g : kGlyphs)
      if (g.code == code) text = g.text;
    out.emplace_back(text);
  }
  return out;
}

}  // namespace tovalo_app::ui::hotkey_keys
