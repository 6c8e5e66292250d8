#include "app/platform/input_method.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo_app::platform::ime {
namespace {

using namespace std::chrono_literals;

// One step of what the server does with the keys, and the composition
// expected after it.
struct Step {
  enum Kind { Taken, Reached, Commit, Wait, FocusLost } kind;
  unsigned keycode = 0;
  unsigned long time = 0;
  bool composing = false;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

class CompositionTrackerCase : public ::testing::TestWithParam<Case> {};

TEST_P(CompositionTrackerCase, FollowsWhatTheServerDid) {
  CompositionTracker t;
  auto now = Clock::now();
  size_t i = 0;
  for (const Step& s : GetParam().steps) {
    switch (s.kind) {
      case Step::Taken: t.taken(s.keycode, s.time, now); break;
      case Step::Reached: t.reached(s.keycode, s.time); break;
      case Step::Commit: t.committed(); break;
      case Step::Wait:
        now += CompositionTracker::kGrace;
        t.settle(now);
        break;
      case Step::FocusLost: t.reset(); break;
    }
    EXPECT_EQ(t.composing(), s.composing) << "after step " << i;
    ++i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, CompositionTrackerCase,
    ::testing::Values(
        // n-i-h-a-o kept by the server: composing once it kept them; the
        // Space that picks 你好 is kept too, and the commit ends it.
        Case{"PinyinThenSpaceCommits",
             {{Step::Taken, 57, 1}, {Step::Taken, 31, 2}, {Step::Wait, 0, 0, true}, {Step::Taken, 65, 3, true},
              {Step::Commit}, {Step::Wait}}},
        // The server had no use for the key (it is not composing): it
        // comes back, nothing composes, even after the grace.
        Case{"GivenBackKeyIsNoComposition", {{Step::Taken, 9, 5}, {Step::Reached, 9, 5}, {Step::Wait}}},
        // A key the server kept, then one it gave back: the gift shows
        // that it is not composing now, and the kept one is settled.
        Case{"LaterGiftSettlesEarlierKeys",
             {{Step::Taken, 57, 1}, {Step::Taken, 9, 2}, {Step::Reached, 9, 2}, {Step::Wait}}},
        // A key no server saw (no input context) tells nothing.
        Case{"UnknownKeyLeavesTheCompositionAlone",
             {{Step::Taken, 57, 1}, {Step::Wait, 0, 0, true}, {Step::Reached, 40, 9, true}}},
        // Escape ends the composition in the server; the next Escape comes
        // back and the composition reads as ended.
        Case{"SecondEscapeComesBack",
             {{Step::Taken, 57, 1}, {Step::Wait, 0, 0, true}, {Step::Taken, 9, 2, true}, {Step::Wait, 0, 0, true},
              {Step::Taken, 9, 3, true}, {Step::Reached, 9, 3}}},
        Case{"FocusLossEndsIt", {{Step::Taken, 57, 1}, {Step::Wait, 0, 0, true}, {Step::FocusLost}, {Step::Wait}}}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(CompositionTracker, ReportsChangesAndItsDeadline) {
  CompositionTracker t;
  auto now = Clock::now();
  EXPECT_FALSE(t.deadline());
  t.taken(57, 1, now);
  EXPECT_TRUE(t.holds(57, 1));
  EXPECT_FALSE(t.holds(57, 2));
  ASSERT_TRUE(t.deadline());
  EXPECT_EQ(*t.deadline(), now + CompositionTracker::kGrace);
  EXPECT_FALSE(t.settle(now + 1ms));
  EXPECT_TRUE(t.settle(now + CompositionTracker::kGrace));
  EXPECT_FALSE(t.deadline());
  EXPECT_FALSE(t.settle(now + 1s));
  EXPECT_TRUE(t.committed());
  EXPECT_FALSE(t.committed());
}

}  // namespace
}  // namespace tovalo_app::platform::ime
