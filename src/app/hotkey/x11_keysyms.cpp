#include "app/hotkey/x11_keysyms.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include <utility>
#include <vector>

#include "app/hotkey/hotkey_spec.h"

namespace tovalo_app::hotkey::x11 {
namespace {

uint32_t rule(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return XK_a + (code[3] - 'A');
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') return XK_0 + (code[5] - '0');
  if (code.size() == 2 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9') return XK_F1 + (code[1] - '1');
  if (code == "F10") return XK_F10;
  if (code == "F11") return XK_F11;
  if (code == "F12") return XK_F12;
  static constexpr std::pair<std::string_view, uint32_t> kNamed[] = {
      {"Space", XK_space},         {"Enter", XK_Return},           {"Tab", XK_Tab},
      {"Home", XK_Home},           {"End", XK_End},                {"PageUp", XK_Prior},
      {"PageDown", XK_Next},       {"ArrowDown", XK_Down},         {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},    {"ArrowUp", XK_Up},             {"Minus", XK_minus},
      {"Equal", XK_equal},         {"BracketLeft", XK_bracketleft}, {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash}, {"Semicolon", XK_semicolon},    {"Quote", XK_apostrophe},
      {"Comma", XK_comma},         {"Period", XK_period},          {"Slash", XK_slash},
      {"Backquote", XK_grave},
  };
  for (const auto& [name, sym] : kNamed)
    if (name == code) return sym;
  return 0;
}

// Built from the registry's own list, so only accepted keys get a keysym
// and the names handed out live as long as that list.
const std::vector<std::pair<std::string_view, uint32_t>>& table() {
  static const auto t = [] {
    std::vector<std::pair<std::string_view, uint32_t>> out;
    auto codes = key_codes();
    for (size_t i = 0; i < codes.size(); ++i)
      if (is_accepted_key(static_cast<uint16_t>(i))) out.emplace_back(codes[i], rule(codes[i]));
    return out;
  }();
  return t;
}

}  // namespace

uint32_t keysym_for_code(std::string_view code) {
  for (const auto& [name, sym] : table())
    if (name == code) return sym;
  return 0;
}

std::string_view code_for_keysym(uint32_t keysym) {
  if (keysym == 0) return {};
  for (const auto& [name, sym] : table())
    if (sym == keysym) return name;
  return {};
}

void KeyboardMap::load(xcb_connection_t* conn) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  min_ = setup->min_keycode;
  max_ = setup->max_keycode;
  per_ = 0;
  keysyms_.clear();
  auto cookie = xcb_get_keyboard_mapping(conn, static_cast<xcb_keycode_t>(min_), static_cast<uint8_t>(max_ - min_ + 1));
  if (auto* reply = xcb_get_keyboard_mapping_reply(conn, cookie, nullptr)) {
    per_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    free(reply);
  }
}

uint32_t KeyboardMap::level0(int keycode) const {
  if (per_ == 0 || keycode < min_ || keycode > max_) return 0;
  size_t i = static_cast<size_t>(keycode - min_) * static_cast<size_t>(per_);
  return i < keysyms_.size() ? keysyms_[i] : 0;
}

uint8_t KeyboardMap::keycode_for(uint32_t keysym) const {
  if (keysym == 0 || per_ == 0) return 0;
  for (int col = 0; col < per_; ++col)
    for (int kc = min_; kc <= max_; ++kc) {
      size_t i = static_cast<size_t>(kc - min_) * static_cast<size_t>(per_) + static_cast<size_t>(col);
      if (i < keysyms_.size() && keysyms_[i] == keysym) return static_cast<uint8_t>(kc);
    }
  return 0;
}

bool KeyboardMap::is_keyboard_change(const void* generic_event) {
  auto* ev = static_cast<const xcb_generic_event_t*>(generic_event);
  if ((ev->response_type & 0x7f) != XCB_MAPPING_NOTIFY) return false;
  return reinterpret_cast<const xcb_mapping_notify_event_t*>(ev)->request == XCB_MAPPING_KEYBOARD;
}

}  // namespace tovalo_app::hotkey::x11
