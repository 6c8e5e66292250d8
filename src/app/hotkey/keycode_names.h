// The key an X keycode stands for on the keyboard layout in use, named as
// the shortcut registry names keys ("KeyK", "Digit1", "Space"), by the
// keycode's level-0 keysym: the same rule the registry grabs by, so a
// recorded key and the key grabbed for it agree on any layout.
#pragma once

#include <optional>
#include <string>

namespace tovalo_app::hotkey {

// The code name; "" for a key outside the accepted set; none when the
// layout cannot be read (no display), where the caller goes by its own
// naming of the key.
std::optional<std::string> code_for_keycode(int keycode);

}  // namespace tovalo_app::hotkey
