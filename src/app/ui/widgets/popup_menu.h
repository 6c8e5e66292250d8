// Context menus: a list of entries shown as a modal popup (the host's
// run_modal) at a point of a window or of the screen, returning the tag of
// the chosen entry. The desktop has no menu of its own that an ImGui window
// could use, so the menu is ours, drawn with ImGui.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/ui/host/host.h"

namespace tovalo_app::platform::mac {

struct KeyEquivalent {
  std::string key;  // "c"
  bool command = false, shift = false;
  bool operator==(const KeyEquivalent&) const = default;
};

struct MenuEntry {
  bool separator = false;  // a line; the other fields are ignored
  bool enabled = true;
  int64_t tag = 0;
  std::string label;
  std::optional<KeyEquivalent> key;
  // A check item: its tick is drawn in a column of its own left of the
  // labels, so its label lines up with every other entry's.
  bool check = false, checked = false;
  bool operator==(const MenuEntry&) const = default;
};

// The tag of the entry chosen in the menu being shown; -1 when none.
inline std::atomic<int64_t> MENU_CHOICE{-1};

// The shortcut as the menu shows it: Command reads as Ctrl, so command and
// shift with "c" is "Ctrl+Shift+C".
std::string key_label(const KeyEquivalent& key);

// Where each entry lies in a menu of the given text measure, top to bottom,
// and the menu's size. Pure, for tests.
struct MenuLayout {
  float w = 0, h = 0;
  // Where every label starts: after the check column when an entry has a
  // tick to show.
  float label_x = 0;
  struct Row {
    float y = 0, h = 0;
  };
  std::vector<Row> rows;  // one per entry
};
MenuLayout layout_menu(std::span<const MenuEntry> entries, const std::function<float(const std::string&)>& text_width);

// The entry a key moves the highlight to: the next (or previous) enabled
// entry, wrapping; none when no entry is enabled.
std::optional<size_t> step_highlight(std::span<const MenuEntry> entries, std::optional<size_t> from, int direction);

// Main thread: the menu at (x, y) of the window's content (an X window
// id), or at a point of the screen. The chosen tag, or none when it was
// dismissed or could not be shown.
std::optional<int64_t> popup_menu(ui::host::Context& ctx, std::span<const MenuEntry> entries, unsigned long window,
                                  float x, float y);
std::optional<int64_t> popup_menu_at(ui::host::Context& ctx, std::span<const MenuEntry> entries, float screen_x,
                                     float screen_y);

}  // namespace tovalo_app::platform::mac
