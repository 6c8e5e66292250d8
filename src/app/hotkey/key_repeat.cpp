#include "app/hotkey/key_repeat.h"

namespace tovalo_app::hotkey {

bool RepeatFilter::press(uint8_t keycode, uint32_t time) {
  KeyState& k = keys_[keycode];
  bool repeat = k.down || (k.released_once && k.released_at == time);
  k.down = true;
  return !repeat;
}

void RepeatFilter::release(uint8_t keycode, uint32_t time) {
  KeyState& k = keys_[keycode];
  k.down = false;
  k.released_once = true;
  k.released_at = time;
}

}  // namespace tovalo_app::hotkey
