// Where a result row's file icon comes from, as the windows that draw rows
// see it: the result window and the palette draw through it, the icon cache
// is the one that gives pictures; and the outline a row shows without one.
#pragma once

struct ImDrawList;

#include "app/ui/host/host.h"
#include "protocol/messages.h"

namespace tovalo_app::ui::icons {

// The default draws no picture: every row shows the outline of a document.
class RowIcons {
 public:
  virtual ~RowIcons() = default;
  virtual void begin_frame(host::Context&) {}
  // The texture for the row's icon, or null for the outline.
  virtual void* icon(host::Context&, const protocol::HitEntry&) { return nullptr; }
};

// The outline drawn where no icon texture is ready (a page with a folded
// corner and two lines of text), in `rect` x, y, w, h.
void draw_fallback(ImDrawList* dl, float x, float y, float w, float h, unsigned colour);

}  // namespace tovalo_app::ui::icons
