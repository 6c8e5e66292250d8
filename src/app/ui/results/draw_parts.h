// Pieces of the result window's frame shared by its drawing files.
#pragma once

#include <optional>

#include "app/ui/results/results.h"

namespace tovalo_app::ui::results::detail {

// What the panels of one frame report; handled after all of them.
struct Report {
  std::optional<SortKey> header_click;
  struct RowClick {
    size_t row = 0;
    bool shift = false, ctrl = false;
  };
  std::optional<RowClick> row_click;
  std::optional<size_t> row_open;
  struct RowMenu {
    size_t row = 0;
    float x = 0, y = 0;
  };
  std::optional<RowMenu> row_menu;
  bool badge_clicked = false;
  bool restart_clicked = false;
  bool text_changed = false;
};

// Text sizes are given for the standard text scale.
float S(float size);
float line_height(float size);

// Height of the bottom panel: the status row, its divider and, when open,
// the gaps panel above them.
float bottom_height(const ResultsState& s);
// Paints the bottom panel into the rectangle.
void draw_bottom(ResultsState& s, ImDrawList* dl, float x, float y, float w, float h, const ResultsColors& c,
                 Report& rep);

}  // namespace tovalo_app::ui::results::detail
