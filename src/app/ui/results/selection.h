// The result window's selection rules: which rows are selected and the
// anchor a Shift-click extends from, as clicks, Ctrl+A and the arrow keys
// change them, on the selection and anchor the window's state keeps. Pure
// logic, no drawing.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/messages.h"

namespace tovalo_app::ui::results {

using RowSet = std::set<size_t>;

// Shift: every row from the anchor (the clicked row when there is none) to
// the clicked one, the anchor unchanged; Ctrl alone: the row toggled and
// made the anchor; neither: only that row, and the anchor.
void click_row(RowSet& rows, std::optional<size_t>& anchor, size_t row, bool shift, bool ctrl);
// Every row of `count`.
void select_all(RowSet& rows, size_t count);
// The row the arrow keys move from: the anchor, else the first selected.
std::optional<size_t> current_row(const RowSet& rows, const std::optional<size_t>& anchor);

// What an arrow key does to the table: the row that becomes current, or,
// for Up on the first row, the keyboard going back to the search field.
struct ArrowMove {
  std::optional<size_t> row;
  bool back_to_field = false;
  bool operator==(const ArrowMove&) const = default;
};
ArrowMove arrow(std::optional<size_t> current, size_t count, bool down);

// The paths of the selected rows in row order; rows past the end skipped.
std::vector<std::string> paths_of(const RowSet& rows, const std::vector<protocol::HitEntry>& hits);

}  // namespace tovalo_app::ui::results
