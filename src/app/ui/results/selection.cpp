#include "app/ui/results/selection.h"

#include <algorithm>

namespace tovalo_app::ui::results {

void click_row(RowSet& rows, std::optional<size_t>& anchor, size_t row, bool shift, bool ctrl) {
  if (shift) {
    size_t a = anchor.value_or(row);
    rows.clear();
    for (size_t i = std::min(a, row); i <= std::max(a, row); ++i) rows.insert(rows.end(), i);
  } else if (ctrl) {
    if (!rows.erase(row)) rows.insert(row);
    anchor = row;
  } else {
    rows = {row};
    anchor = row;
  }
}

void select_all(RowSet& rows, size_t count) {
  rows.clear();
  for (size_t i = 0; i < count; ++i) rows.insert(rows.end(), i);
}

std::optional<size_t> current_row(const RowSet& rows, const std::optional<size_t>& anchor) {
  if (anchor) return anchor;
  if (!rows.empty()) return *rows.begin();
  return std::nullopt;
}

ArrowMove arrow(std::optional<size_t> current, size_t count, bool down) {
  if (count == 0) return {};
  if (down) return {current ? std::min(*current + 1, count - 1) : 0, false};
  if (!current) return {count - 1, false};
  if (*current == 0) return {std::nullopt, true};
  return {std::min(*current, count) - 1, false};
}

std::vector<std::string> paths_of(const RowSet& rows, const std::vector<protocol::HitEntry>& hits) {
  std::vector<std::string> out;
  for (size_t i : rows)
    if (i < hits.size()) out.push_back(hits[i].path);
  return out;
}

}  // namespace tovalo_app::ui::results
