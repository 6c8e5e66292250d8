#include <gtest/gtest.h>

#include "app/platform/platform.h"

namespace tovalo_app::platform::mac {
namespace {

TEST(PaletteArea, TheMonitorUnderThePointerLessThePanels) {
  // Two monitors side by side; a panel 30 high along the top of the screen.
  std::vector<Area> two = {{0, 0, 1440, 900}, {1440, 0, 1280, 1024}};
  Area work{0, 30, 2720, 994};
  struct Case {
    int px, py;
    Area want;
  } cases[] = {
      {200, 500, {0, 30, 1440, 870}},
      {1439, 0, {0, 30, 1440, 870}},
      {1440, 0, {1440, 30, 1280, 994}},
      {2000, 1000, {1440, 30, 1280, 994}},
      // Below the first monitor, on no monitor at all: the first one.
      {100, 1000, {0, 30, 1440, 870}},
  };
  for (const Case& c : cases) EXPECT_EQ(area_for_point(two, work, c.px, c.py), c.want) << c.px << "," << c.py;
  // Without monitors, the work area; a work area off the monitor leaves the
  // monitor whole.
  EXPECT_EQ(area_for_point({}, work, 5, 5), work);
  EXPECT_EQ(area_for_point({{3000, 0, 800, 600}}, work, 3100, 10), (Area{3000, 0, 800, 600}));
}

// A window centred on a point and kept inside the area: a saved size far
// larger than the screen (1e38 read as 3840 × 2160) opens as large as the
// work area, never past it.
TEST(WindowArea, AWindowIsCentredOnThePointKeptInsideAndNoLargerThanTheArea) {
  Area work{0, 30, 1440, 870};
  struct Case {
    int cx, cy, w, h, margin;
    Area want;
  } cases[] = {
      {720, 465, 1080, 627, 8, {180, 151, 1080, 627}},
      {720, 465, 3840, 2160, 8, {0, 30, 1440, 870}},
      {720, 465, 3840, 600, 8, {0, 165, 1440, 600}},
      // Near the right and bottom edges: pushed back inside.
      {1400, 880, 760, 560, 0, {680, 340, 760, 560}},
      {1400, 880, 760, 560, 8, {672, 332, 760, 560}},
      // Near the top-left corner, and a point off the area altogether.
      {10, 40, 760, 560, 0, {0, 30, 760, 560}},
      {-5000, 99999, 760, 560, 0, {0, 340, 760, 560}},
      // A window too wide for its margins may come nearer the edges.
      {720, 465, 1430, 400, 8, {5, 265, 1430, 400}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(centred_in(work, c.cx, c.cy, c.w, c.h, c.margin), c.want) << c.cx << "," << c.cy << " " << c.w << "x" << c.h;
}

}  // namespace
}  // namespace tovalo_app::platform::mac
