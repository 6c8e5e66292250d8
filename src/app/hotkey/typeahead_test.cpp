#include "app/hotkey/typeahead.h"

#include <gtest/gtest.h>

namespace tovalo_app::hotkey::typeahead {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Typeahead, KeysymsToTheCharactersTheyType) {
  struct Case {
    uint32_t keysym, want;
  } cases[] = {
      {'h', 'h'},     {'H', 'H'},     {' ', ' '},     {'~', '~'},  {0xe9, 0xe9},         // é, Latin-1
      {0x010000e4, 0xe4}, {0x01004e2d, 0x4e2d},                                       // Unicode keysyms
      {0xff08, 8},                                                                     // BackSpace
      {0xffb7, '7'},  {0xffab, '+'},                                                   // the keypad
      {0xff0d, 0},    {0xff1b, 0},    {0xffe1, 0},    {0xff52, 0}, {0, 0}, {0x0100007f, 0},  // Return, Escape, Shift, Up
  };
  for (const auto& c : cases) EXPECT_EQ(code_point_of_keysym(c.keysym), c.want) << std::hex << c.keysym;
}

TEST(Typeahead, KeptInOrderBackspaceTakesBackAndTheHoldEndsWhenTaken) {
  reset();
  auto t0 = Clock::now();
  EXPECT_FALSE(holding(t0));
  begin(t0);
  EXPECT_TRUE(holding(t0));
  for (char c : std::string("holidax")) key(uint32_t(c));
  key(8);
  key('y');
  key(0);
  EXPECT_TRUE(holding(t0 + 10ms));
  EXPECT_EQ(take(), (std::vector<uint32_t>{'h', 'o', 'l', 'i', 'd', 'a', 'y'}));
  // A key on its way while the hold ends is kept for the next take.
  key('s');
  EXPECT_FALSE(holding(t0 + 20ms));
  EXPECT_EQ(take(), (std::vector<uint32_t>{'s'}));
  EXPECT_TRUE(take().empty());
}

TEST(Typeahead, AHoldNobodyTakesEndsAtItsLimitAndKeepsABoundedText) {
  reset();
  auto t0 = Clock::now();
  begin(t0);
  for (size_t i = 0; i < kMaxKept + 10; ++i) key('a');
  EXPECT_TRUE(holding(t0 + kHoldLimit - 1ms));
  EXPECT_FALSE(holding(t0 + kHoldLimit));
  EXPECT_EQ(take().size(), kMaxKept);
  EXPECT_TRUE(wanted());
  set_wanted(false);
  EXPECT_FALSE(wanted());
  reset();
}

// The user dismissed the palette before it could show: nothing typed
// reaches it, the keyboard goes back at once, and the palette hides once.
TEST(Typeahead, AnEscapeDuringTheHoldEndsItAndHidesThePaletteOnce) {
  reset();
  auto t0 = Clock::now();
  EXPECT_FALSE(take_escape());
  begin(t0);
  key('h');
  escape();
  EXPECT_FALSE(holding(t0 + 10ms));
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(take_escape());
  EXPECT_FALSE(take_escape());
  // One that comes after the palette took the keys, before the keyboard went
  // back, is the palette's all the same.
  begin(t0);
  key('h');
  EXPECT_EQ(take(), (std::vector<uint32_t>{'h'}));
  EXPECT_FALSE(holding(t0 + 10ms));
  escape();
  EXPECT_TRUE(take_escape());
  // A new hold starts clean.
  begin(t0);
  EXPECT_FALSE(take_escape());
  EXPECT_TRUE(holding(t0));
}

}  // namespace
}  // namespace tovalo_app::hotkey::typeahead
