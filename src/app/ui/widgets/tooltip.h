// The windows' own tooltip: one line of text with room around it, a soft
// shadow below, the window's fill and edge, placed by its caller and kept
// inside the window. ImGui's stock tooltip takes the window's padding and
// border and follows the pointer past the window's edge.
#pragma once

#include <imgui.h>

#include <string_view>

#include "app/ui/host/host.h"
#include "app/ui/widgets/window_look.h"

namespace tovalo_app::ui::tooltip {

// As ImGui packs colours (straight alpha).
struct Colors {
  unsigned shadow, fill, edge, text;
};
// From a window's look: its divider below, its fill and edge, its name text.
Colors colors_of(const look::ResultsColors& c);

inline constexpr float kPadX = 8, kPadY = 5, kMargin = 8, kTextSize = 12;

// The box of `text` at `px` pixels (the size already scaled), its corner at
// the origin.
host::Rect measure(std::string_view text, float px);

// `box` moved as little as it takes to lie `kMargin` inside a window of
// `width` × `height` (its left and top edges win when it is larger).
host::Rect keep_inside(host::Rect box, float width, float height);

// Paints the box and its text, over everything else of the window.
void draw(const host::Rect& box, std::string_view text, float px, const Colors& c);

}  // namespace tovalo_app::ui::tooltip
