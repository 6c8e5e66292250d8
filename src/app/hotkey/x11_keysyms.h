// How the registry's key names meet X keysyms: the one rule both the key
// grabs and the naming of a recorded key go by, so that the key shown for a
// binding and the key grabbed for it are the same key on any layout.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

struct xcb_connection_t;

namespace tovalo_app::hotkey::x11 {

// The keysym a key code name is grabbed by: the one a layout puts on the
// key's first level (so lower-case letters); 0 for a name outside the
// accepted keys.
uint32_t keysym_for_code(std::string_view code);
// The reverse: the code name of a first-level keysym; "" when it is none of
// the accepted keys.
std::string_view code_for_keysym(uint32_t keysym);

// The server's core keyboard mapping as last read: the registry finds the
// keycode to grab in it, the naming of a recorded key reads a keycode's
// first column (first level of the layout's first group) from it.
class KeyboardMap {
 public:
  // One round trip; an unanswered request leaves the map empty.
  void load(xcb_connection_t* conn);
  // The first-level keysym of a keycode; 0 outside the map.
  uint32_t level0(int keycode) const;
  // The keycode carrying `keysym`, first levels searched before the
  // others; 0 when no key has it.
  uint8_t keycode_for(uint32_t keysym) const;
  // Whether an event is the server's notice that the keyboard mapping
  // changed (sent to every client), after which the map is to be read again.
  static bool is_keyboard_change(const void* generic_event);

 private:
  int min_ = 8, max_ = 255, per_ = 0;
  std::vector<uint32_t> keysyms_;
};

}  // namespace tovalo_app::hotkey::x11
