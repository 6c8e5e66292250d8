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

}  // namespace
}  // namespace tovalo_app::platform::mac
