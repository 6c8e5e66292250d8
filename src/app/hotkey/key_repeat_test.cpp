#include "app/hotkey/key_repeat.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovalo_app::hotkey {
namespace {

struct Ev {
  bool pressed;
  uint8_t code;
  uint32_t time;
};

// The presses that count, in order, for a stream of key events.
std::vector<uint32_t> counted(const std::vector<Ev>& evs) {
  RepeatFilter f;
  std::vector<uint32_t> out;
  for (const Ev& e : evs) {
    if (!e.pressed) f.release(e.code, e.time);
    else if (f.press(e.code, e.time)) out.push_back(e.time);
  }
  return out;
}

TEST(RepeatFilter, AHeldKeyCountsOnceInEitherRepeatMode) {
  // X's default: each repeat is a release and a press at the same time.
  EXPECT_EQ(counted({{true, 65, 100}, {false, 65, 760}, {true, 65, 760}, {false, 65, 800}, {true, 65, 800},
                     {false, 65, 900}}),
            (std::vector<uint32_t>{100}));
  // Detectable auto-repeat: presses without releases.
  EXPECT_EQ(counted({{true, 65, 100}, {true, 65, 760}, {true, 65, 800}, {false, 65, 900}}),
            (std::vector<uint32_t>{100}));
}

TEST(RepeatFilter, QuickSeparatePressesAndOtherKeysAllCount) {
  EXPECT_EQ(counted({{true, 65, 100}, {false, 65, 150}, {true, 65, 151}, {false, 65, 200}, {true, 65, 200 + 1}}),
            (std::vector<uint32_t>{100, 151, 201}));
  // Another key held meanwhile does not hide this one's presses.
  EXPECT_EQ(counted({{true, 41, 10}, {true, 65, 20}, {false, 65, 30}, {true, 65, 40}}),
            (std::vector<uint32_t>{10, 20, 40}));
  // A release that never came for a key first seen as released.
  EXPECT_EQ(counted({{false, 65, 5}, {true, 65, 6}}), (std::vector<uint32_t>{6}));
}

}  // namespace
}  // namespace tovalo_app::hotkey
