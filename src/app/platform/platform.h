// The desktop layer under the window host: the palette as a floating
// utility window on every virtual desktop, placed under the pointer near the
// top of its screen and focused; the root and settings windows brought
// forward; the taskbar entry; watching virtual-desktop switches. Its
// namespace, platform::mac, keeps the first platform's name: here it is X11
// and the desktop's services (docs/glossary.md).
//
// Windows are found by title through the host (set with install_host); all
// window calls are made on the main thread and answer neutrally elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tovalo_app::platform {

// Milliseconds since the first call.
uint64_t monotonic_ms();

struct SpaceChange {
  uint64_t seq = 0;
  std::chrono::steady_clock::time_point at;
};

namespace mac {

struct Area {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Area&) const = default;
};
// Where the palette goes for a pointer at (px, py): the part of the
// desktop's work area on the monitor under it; the work area alone without
// monitors.
Area area_for_point(const std::vector<Area>& monitors, Area work, int px, int py);
// Where a window of `w` × `h` goes centred on the point (cx, cy) inside
// `area`, `margin` pixels from its edges where it fits: never larger than
// the area, never past its edges. A size saved on a larger screen, or one
// written by hand, so opens whole on this one.
Area centred_in(Area area, int cx, int cy, int w, int h, int margin = 0);
// Main thread: the part of the desktop's work area on the monitor under
// (px, py); nothing without a display.
std::optional<Area> work_area_at(int px, int py);

struct HostLink {
  void* display = nullptr;  // the window library's X display
  // The X window of the viewport with one of these titles, or 0.
  std::function<unsigned long(std::span<const std::string_view>)> find_window;
  // The same, made now when that viewport has no window yet (windows that
  // may never be opened are made on their first showing).
  std::function<unsigned long(std::span<const std::string_view>)> make_window;
  std::function<void()> repaint_palette;
};

void install_host(HostLink link);
void install_space_repaint(std::function<void(std::chrono::milliseconds)> repaint_after);

util::Status ensure_patched();
// The palette's width once it is placed and focused.
util::Result<double> show_palette(double anchor_height);
void reanchor();
// Asks again for the keyboard focus of a palette that was just shown: a
// window manager may ignore the first request, made before it managed the
// window. Every 100 ms for the first 5 s of a show, until it has it.
void refocus_palette();
void sync_blur(double radius, double inset, double height, bool show);
util::Status show_root_window();
util::Status show_settings_window(bool centre);
void set_dock_icon(bool show);
std::optional<bool> palette_visible();
std::optional<bool> root_visible();
std::optional<bool> settings_visible();
bool palette_contains_mouse();
// Whether any mouse button is down right now.
bool mouse_buttons_down();
// Where the pointer is on the screen, or none without a display.
std::optional<std::pair<int, int>> pointer_position();
bool compositing();
std::optional<SpaceChange> last_space_change();
bool palette_patched();
void revert_class();

}  // namespace mac
}  // namespace tovalo_app::platform
