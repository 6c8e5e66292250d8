#include "app/ui/results/selection.h"

#include <gtest/gtest.h>

namespace tovalo_app::ui::results {
namespace {

struct Click {
  size_t row;
  bool shift, ctrl;
};

TEST(Selection, ClicksShiftRangesAndCtrlToggles) {
  struct Case {
    const char* what;
    std::vector<Click> clicks;
    RowSet rows;
    std::optional<size_t> anchor;
  } cases[] = {
      {"plain click", {{3, false, false}}, {3}, 3},
      {"shift without anchor: that row, anchor unset", {{4, true, false}}, {4}, std::nullopt},
      {"then a plain click sets the anchor", {{4, true, false}, {2, false, false}}, {2}, 2},
      {"shift range down", {{2, false, false}, {5, true, false}}, {2, 3, 4, 5}, 2},
      {"shift range up keeps the anchor", {{5, false, false}, {2, true, false}}, {2, 3, 4, 5}, 5},
      {"a second shift replaces the range", {{5, false, false}, {7, true, false}, {4, true, false}}, {4, 5}, 5},
      {"ctrl adds", {{1, false, false}, {4, false, true}}, {1, 4}, 4},
      {"ctrl on a selected row removes it and still moves the anchor",
       {{1, false, false}, {4, false, true}, {1, false, true}}, {4}, 1},
      {"ctrl+shift ranges from the anchor", {{1, false, false}, {3, true, true}}, {1, 2, 3}, 1},
  };
  for (const auto& c : cases) {
    RowSet rows;
    std::optional<size_t> anchor;
    for (const auto& k : c.clicks) click_row(rows, anchor, k.row, k.shift, k.ctrl);
    EXPECT_EQ(rows, c.rows) << c.what;
    EXPECT_EQ(anchor, c.anchor) << c.what;
  }
}

TEST(Selection, SelectAllAndTheCurrentRow) {
  RowSet rows;
  std::optional<size_t> anchor;
  EXPECT_EQ(current_row(rows, anchor), std::nullopt);
  select_all(rows, 4);
  EXPECT_EQ(rows, (RowSet{0, 1, 2, 3}));
  EXPECT_EQ(current_row(rows, anchor), 0u);  // no anchor: the first selected
  click_row(rows, anchor, 2, false, false);
  EXPECT_EQ(current_row(rows, anchor), 2u);
  select_all(rows, 0);
  EXPECT_TRUE(rows.empty());
}

TEST(Selection, ArrowKeys) {
  struct Case {
    std::optional<size_t> current;
    size_t count;
    bool down;
    ArrowMove move;
  } cases[] = {
      {std::nullopt, 5, true, {0, false}},    // Down with nothing selected: the first row
      {std::nullopt, 5, false, {4, false}},   // Up with nothing selected: the last row
      {2, 5, true, {3, false}},
      {4, 5, true, {4, false}},               // the last row stays
      {2, 5, false, {1, false}},
      {0, 5, false, {std::nullopt, true}},    // Up on the first row: back to the field
      {std::nullopt, 0, true, {}},            // no rows: nothing
      {9, 5, false, {4, false}},              // a current row past the end comes back in
  };
  for (const auto& c : cases)
    EXPECT_EQ(arrow(c.current, c.count, c.down), c.move) << c.current.value_or(99) << " " << c.count << " " << c.down;
}

TEST(Selection, PathsInRowOrderSkippingRowsPastTheEnd) {
  std::vector<protocol::HitEntry> hits(3);
  hits[0].path = "/a";
  hits[1].path = "/b";
  hits[2].path = "/c";
  EXPECT_EQ(paths_of(RowSet{7, 2, 0}, hits), (std::vector<std::string>{"/a", "/c"}));
}

}  // namespace
}  // namespace tovalo_app::ui::results
