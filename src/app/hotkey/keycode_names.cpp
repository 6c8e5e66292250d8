#include "app/hotkey/keycode_names.h"

namespace tovalo_app::hotkey {

std::optional<std::string> code_for_keycode(int) { return std::nullopt; }

}  // namespace tovalo_app::hotkey
