#include "app/platform/input_method.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo_app::platform::ime {
namespace {

// One step of what happens to the keys, with the composition expected
// after it and, for an answer, whether the window is to have the event.
struct Step {
  enum Kind { SentPress, SentRelease, SentModifier, BackPress, BackRelease, BackModifier, Commit, Stall, FocusLost } kind;
  unsigned keycode = 0;
  unsigned long time = 0;
  bool composing = false;
  bool hand_on = true;  // for the Back* steps
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

class CompositionTrackerCase : public ::testing::TestWithParam<Case> {};

TEST_P(CompositionTrackerCase, FollowsWhatTheServerDid) {
  CompositionTracker t;
  uint64_t id = 0;
  size_t i = 0;
  for (const Step& s : GetParam().steps) {
    switch (s.kind) {
      case Step::SentPress: t.sent({++id, true, false, s.keycode, s.time, false}); break;
      case Step::SentRelease: t.sent({++id, false, false, s.keycode, s.time, false}); break;
      case Step::SentModifier: t.sent({++id, true, true, s.keycode, s.time, true}); break;
      case Step::BackPress:
      case Step::BackRelease:
      case Step::BackModifier: {
        auto a = t.given_back(s.kind != Step::BackRelease, s.kind == Step::BackModifier, s.keycode, s.time);
        EXPECT_EQ(a.hand_on, s.hand_on) << "step " << i;
        break;
      }
      case Step::Commit: t.committed(); break;
      case Step::Stall: {
        bool changed = false;
        t.stall(&changed);
        break;
      }
      case Step::FocusLost: t.reset(); break;
    }
    EXPECT_EQ(t.composing(), s.composing) << "after step " << i;
    ++i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, CompositionTrackerCase,
    ::testing::Values(
        // n-i kept by the server, their releases given back: composing from
        // the first release it answers; the Space that picks 你好 is kept
        // too, and the commit ends it.
        Case{"PinyinThenSpaceCommits",
             {{Step::SentPress, 57, 1}, {Step::SentRelease, 57, 2}, {Step::BackRelease, 57, 2, true},
              {Step::SentPress, 31, 3, true}, {Step::SentRelease, 31, 4, true}, {Step::BackRelease, 31, 4, true},
              {Step::SentPress, 65, 5, true}, {Step::Commit}}},
        // The English mode: every key comes back, however late; nothing
        // ever composes.
        Case{"EveryKeyComesBackLate",
             {{Step::SentPress, 43, 1}, {Step::SentRelease, 43, 2}, {Step::SentPress, 32, 3}, {Step::SentRelease, 32, 4},
              {Step::BackPress, 43, 1}, {Step::BackRelease, 43, 2}, {Step::BackPress, 32, 3}, {Step::BackRelease, 32, 4}}},
        // Silence is no composition: keys the server has not answered yet
        // say nothing of it.
        Case{"UnansweredKeysAreNoComposition", {{Step::SentPress, 43, 1}, {Step::SentPress, 32, 3}, {Step::SentPress, 46, 5}}},
        // A key the server kept, then one it gave back: the gift shows that
        // it is not composing now.
        Case{"APressGivenBackEndsIt",
             {{Step::SentPress, 57, 1}, {Step::SentRelease, 57, 2}, {Step::BackRelease, 57, 2, true},
              {Step::SentPress, 9, 3, true}, {Step::BackPress, 9, 3}}},
        // A press that came past the server (no input context) is no
        // composition either, whatever was claimed before.
        Case{"AKeyPastTheServerEndsIt",
             {{Step::SentPress, 57, 1}, {Step::SentRelease, 57, 2}, {Step::BackRelease, 57, 2, true}, {Step::BackPress, 40, 9}}},
        // A modifier goes on at once; the copy the server gives back is not
        // a second press, and a kept modifier is no composition.
        Case{"ModifiersGoOnOnce",
             {{Step::SentModifier, 50, 1}, {Step::BackModifier, 50, 1, false, false}, {Step::SentModifier, 50, 3},
              {Step::SentRelease, 50, 4}, {Step::BackRelease, 50, 4}}},
        // Escape ends the composition in the server; the next Escape comes
        // back and the composition reads as ended.
        Case{"SecondEscapeComesBack",
             {{Step::SentPress, 57, 1}, {Step::SentRelease, 57, 2}, {Step::BackRelease, 57, 2, true},
              {Step::SentPress, 9, 3, true}, {Step::SentRelease, 9, 4, true}, {Step::BackRelease, 9, 4, true},
              {Step::SentPress, 9, 5, true}, {Step::BackPress, 9, 5}}},
        // A server that stops answering: nothing composes, and the copies it
        // gives back once it runs again are dropped.
        Case{"AStalledServersLateAnswersAreDropped",
             {{Step::SentPress, 57, 1}, {Step::SentRelease, 57, 2}, {Step::BackRelease, 57, 2, true},
              {Step::SentPress, 9, 3, true}, {Step::SentRelease, 9, 4, true}, {Step::Stall},
              {Step::BackPress, 9, 3, false, false}, {Step::BackRelease, 9, 4, false, false}, {Step::BackPress, 10, 7}}},
        Case{"FocusLossEndsIt",
             {{Step::SentPress, 57, 1}, {Step::SentRelease, 57, 2}, {Step::BackRelease, 57, 2, true}, {Step::FocusLost},
              {Step::SentPress, 31, 3}}}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(CompositionTracker, AStallHandsOnWhatTheServerHeldInOrder) {
  CompositionTracker t;
  t.sent({1, true, true, 50, 1, true});    // Shift, on already
  t.sent({2, true, false, 20, 2, false});  // "_"
  t.sent({3, false, false, 20, 3, false});
  t.sent({4, false, true, 50, 4, false});
  EXPECT_TRUE(t.waiting());
  EXPECT_EQ(t.oldest(), 1u);
  bool changed = true;
  auto held = t.stall(&changed);
  EXPECT_FALSE(changed);
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].id, 2u);
  EXPECT_EQ(held[1].id, 3u);
  EXPECT_EQ(held[2].id, 4u);
  EXPECT_FALSE(t.waiting());
  EXPECT_FALSE(t.oldest());
  // Answered later, each is dropped once; a new key is the window's.
  EXPECT_FALSE(t.given_back(true, false, 20, 2).hand_on);
  EXPECT_TRUE(t.given_back(true, false, 20, 9).hand_on);
}

// The composition the server holds is given back with what it did not
// answer: the window has every key the server had, once, in order.
TEST(CompositionTracker, AStallHandsOnTheCompositionUnderWayFirst) {
  CompositionTracker t;
  t.sent({1, true, false, 57, 1, false});   // n, kept
  t.sent({2, false, false, 57, 2, false});  // its release, given back
  EXPECT_TRUE(t.given_back(false, false, 57, 2).changed);
  EXPECT_TRUE(t.composing());
  t.sent({3, true, false, 31, 3, false});  // i, unanswered
  EXPECT_EQ(t.oldest(), 1u);
  bool changed = false;
  auto held = t.stall(&changed);
  EXPECT_TRUE(changed);
  EXPECT_FALSE(t.composing());
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].id, 1u);
  EXPECT_TRUE(held[0].composed);
  EXPECT_EQ(held[1].id, 3u);
  EXPECT_FALSE(held[1].composed);
  EXPECT_FALSE(t.oldest());
  // A composition that ended is not handed on again.
  t.sent({4, true, false, 43, 4, false});
  t.sent({5, false, false, 43, 5, false});
  t.given_back(false, false, 43, 5);
  t.committed();
  EXPECT_TRUE(t.stall(&changed).empty());
}

// Ctrl+Alt+J kept and its release given back, as fcitx5's keyboard mode
// takes it for a hint mode of its own: a shortcut the server took, no
// composition; a press the server keeps without those modifiers is one.
TEST(CompositionTracker, APressWithCtrlAltOrSuperTheServerKeepsIsTakenNotComposed) {
  CompositionTracker t;
  t.sent({1, true, true, 37, 1, true});                 // Ctrl, on already
  t.sent({2, true, false, 44, 2, false, true});         // J with Ctrl held
  t.sent({3, false, false, 44, 3, false});
  auto a = t.given_back(true, true, 37, 1);
  EXPECT_TRUE(a.taken.empty());
  a = t.given_back(false, false, 44, 3);
  ASSERT_EQ(a.taken.size(), 1u);
  EXPECT_EQ(a.taken[0].id, 2u);
  EXPECT_FALSE(a.changed);
  EXPECT_FALSE(t.composing());
  t.sent({4, true, false, 57, 4, false});
  t.sent({5, false, false, 57, 5, false});
  a = t.given_back(false, false, 57, 5);
  EXPECT_TRUE(a.taken.empty());
  EXPECT_TRUE(t.composing());
}

TEST(CompositionTracker, AnAnswerSettlesWhatCameBeforeIt) {
  CompositionTracker t;
  t.sent({1, true, false, 43, 1, false});
  t.sent({2, false, false, 43, 2, false});
  t.sent({3, true, false, 32, 3, false});
  EXPECT_EQ(t.oldest(), 1u);
  auto a = t.given_back(true, false, 43, 1);
  EXPECT_TRUE(a.hand_on);
  EXPECT_FALSE(a.changed);
  EXPECT_EQ(t.oldest(), 2u);
  // The release of the first key was taken, the second press comes back.
  a = t.given_back(true, false, 32, 3);
  EXPECT_TRUE(a.hand_on);
  EXPECT_FALSE(t.waiting());
  EXPECT_FALSE(t.committed());
}

TEST(CompositionTracker, RemembersABoundedNumberOfHandedOnKeys) {
  CompositionTracker t;
  for (unsigned i = 0; i < CompositionTracker::kRemembered + 10; ++i) t.sent({i + 1, true, false, 40, i, false});
  bool changed = false;
  EXPECT_EQ(t.stall(&changed).size(), CompositionTracker::kRemembered + 10);
  // The oldest are forgotten: their answers, should they come, count as new.
  EXPECT_TRUE(t.given_back(true, false, 40, 0).hand_on);
  EXPECT_FALSE(t.given_back(true, false, 40, CompositionTracker::kRemembered + 9).hand_on);
}

TEST(CompositionTracker, KnowsTheKeysTheServerWasSentWhateverBecameOfThem) {
  CompositionTracker t;
  t.sent({1, true, false, 57, 1, false});
  t.sent({2, false, false, 57, 2, false});
  EXPECT_TRUE(t.given_back(true, false, 57, 1).hand_on);
  t.committed();
  t.sent({3, true, false, 31, 3, false});
  t.reset();
  EXPECT_TRUE(t.was_sent(true, 57, 1));
  EXPECT_TRUE(t.was_sent(false, 57, 2));
  EXPECT_TRUE(t.was_sent(true, 31, 3));
  EXPECT_FALSE(t.was_sent(false, 31, 3));
  EXPECT_FALSE(t.was_sent(true, 57, 4));
  for (unsigned i = 0; i < CompositionTracker::kRemembered; ++i) t.sent({i + 4, true, false, 40, 100 + i, false});
  EXPECT_FALSE(t.was_sent(true, 57, 1));
}

}  // namespace
}  // namespace tovalo_app::platform::ime
