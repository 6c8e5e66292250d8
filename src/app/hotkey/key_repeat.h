// Telling the presses of a held shortcut from real ones. X repeats a held
// key: by default as a release and a press with the same time stamp, with
// detectable auto-repeat as presses without a release between them. Either
// kind toggling the palette would make it flicker for as long as the key is
// held, so only the first press of a hold counts.
#pragma once

#include <cstdint>
#include <map>

namespace tovalo_app::hotkey {

class RepeatFilter {
 public:
  // True when a press of `keycode` at `time` (the server's milliseconds) is
  // a new press rather than a repeat.
  bool press(uint8_t keycode, uint32_t time);
  void release(uint8_t keycode, uint32_t time);

 private:
  struct KeyState {
    bool down = false;
    bool released_once = false;
    uint32_t released_at = 0;
  };
  std::map<uint8_t, KeyState> keys_;
};

}  // namespace tovalo_app::hotkey
