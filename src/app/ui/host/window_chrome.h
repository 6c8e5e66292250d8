// The chrome of an undecorated window that the application draws itself:
// the three window buttons in the 80 points at the left of its title bar
// (close, minimise, zoom), dragging the title bar, and resizing from the
// window's edges and corners. Moving and resizing are handed to the window
// manager, which follows the pointer from the press that started them.
#pragma once

#include <optional>

#include "app/ui/host/host.h"

struct ImDrawList;

namespace tovalo_app::ui::chrome {

// The ImGui window that fills a viewport drawn as one surface: no padding,
// border, rounding or background of its own, never moved, scrolled by the
// wheel or brought to the front. end_surface() closes it.
void begin_surface(const char* imgui_id);
void end_surface();

// The edge or corner under a point of a window w × h, for a band `band`
// points wide along the sides and `corner` points at the corners.
std::optional<host::Edge> edge_at(float x, float y, float w, float h, float band = 5, float corner = 14);

// Before any widget of the frame: a press on an edge starts a resize by the
// window manager and is kept from the widgets under it; the pointer shows
// the resize cursor over the edges. Nothing for a maximised window.
void resize_edges(host::Context& ctx, host::ViewportId id, const host::ViewportInfo& info);

// The close, minimise and zoom buttons, 12 points round, centred at x =
// left + 20, 40, 60 on the line y. Close asks the viewport to close as the
// window manager's close would; the viewport's frame decides.
void window_buttons(host::Context& ctx, host::ViewportId id, ImDrawList* dl, float left, float y, bool window_focused);

// A drag area from (x0, y0) to (x1, y1): a drag that starts there moves the
// window, a double click zooms it. True on the frame the drag started.
bool drag_area(host::Context& ctx, host::ViewportId id, const char* imgui_id, float x0, float y0, float x1, float y1);

}  // namespace tovalo_app::ui::chrome
