// Moving and resizing an undecorated window: the window manager takes over
// the pointer press that is under way (_NET_WM_MOVERESIZE), so the window
// follows the pointer with the desktop's own snapping and limits, exactly as
// when a decorated window's title bar or edge is dragged.
#pragma once

#include "util/error.h"

namespace tovalo_app::platform::x11 {

// The direction values the window-manager protocol gives them.
enum class MoveResize {
  TopLeft = 0,
  Top = 1,
  TopRight = 2,
  Right = 3,
  BottomRight = 4,
  Bottom = 5,
  BottomLeft = 6,
  Left = 7,
  Move = 8,
};

// Asks the window manager to move or resize `window` (an X window on
// `display`, an Xlib Display*) from the pointer's current place, for the
// press of `button` (1 = primary) that is under way. False when the server
// has already seen that button go up: the window manager would carry the
// window with no button to end it, so nothing is asked. An error when there
// is no window manager that offers it; nothing has changed then.
util::Result<bool> start_move_resize(void* display, unsigned long window, MoveResize what, int button);

}  // namespace tovalo_app::platform::x11
