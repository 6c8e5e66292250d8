// The key an X keycode stands for on the keyboard layout in use, named as
// the shortcut registry names keys ("KeyK", "Digit1", "Space"), by the
// keycode's level-0 keysym: the same rule the registry grabs by, so a
// recorded key and the key grabbed for it agree on any layout.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tovalo_app::hotkey {

// The code name; "" for a key outside the accepted set; none when the
// layout cannot be read (no display), where the caller goes by its own
// naming of the key. One connection per process, opened on the first call;
// a changed layout is read again on the next call after the server says so.
// Main thread.
std::optional<std::string> code_for_keycode(int keycode);

// The same on a display of one's own choosing (nullptr: $DISPLAY).
class KeyboardLayout {
 public:
  // Nothing when the display cannot be opened.
  static std::unique_ptr<KeyboardLayout> open(const char* display);
  ~KeyboardLayout();
  KeyboardLayout(const KeyboardLayout&) = delete;
  KeyboardLayout& operator=(const KeyboardLayout&) = delete;

  std::string code_for(int keycode);

 private:
  struct Impl;
  explicit KeyboardLayout(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovalo_app::hotkey
