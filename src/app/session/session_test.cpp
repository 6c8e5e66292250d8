#include "app/session/session.h"

#include <gtest/gtest.h>

namespace {

using namespace tovalo_app::session;
using namespace std::chrono_literals;
using Kind = SessionStatus::Kind;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

TEST(Session, StartsIdle) {
  Session s;
  EXPECT_EQ(s.debounce, 60ms);
  EXPECT_FALSE(s.pending);
  EXPECT_FALSE(s.last_query);
  EXPECT_EQ(s.status.kind, Kind::Idle);
  EXPECT_EQ(s.generation, 0u);
  EXPECT_EQ(s.sort_key, engine::query::SortKey::Relevance);
  EXPECT_FALSE(s.descending);
}

TEST(Session, ThreeKeysThirtyMsApartGiveOneDispatch) {
  Session s;
  s.on_input("a", t0);
  EXPECT_FALSE(s.pending_at(t0 + 30ms));
  s.on_input("ab", t0 + 30ms);
  EXPECT_FALSE(s.pending_at(t0 + 60ms));
  s.on_input("abc", t0 + 60ms);
  EXPECT_FALSE(s.pending_at(t0 + 119ms));
  EXPECT_EQ(s.pending, "abc");
  auto d = s.pending_at(t0 + 120ms);  // exactly debounce after the third key
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Dispatch{"abc", 1, false, engine::query::SortKey::Relevance}));
  EXPECT_EQ(s.status.kind, Kind::Searching);
  EXPECT_FALSE(s.pending);
  ASSERT_TRUE(s.last_query);
  EXPECT_EQ(s.last_query->first, "abc");
  EXPECT_FALSE(s.pending_at(t0 + 500ms));
}

TEST(Session, EmptyingTheBoxMakesInFlightAnswersStale) {
  Session s;
  s.on_input("report", t0);
  auto d = s.pending_at(t0 + 60ms);
  ASSERT_TRUE(d);
  EXPECT_TRUE(s.is_current(d->generation));
  s.on_input("", t0 + 70ms);
  EXPECT_FALSE(s.is_current(d->generation));
  EXPECT_EQ(s.generation, 2u);
  EXPECT_EQ(s.status.kind, Kind::Idle);
  EXPECT_FALSE(s.last_query);
  EXPECT_FALSE(s.pending);
}

TEST(Session, TypingAfterADispatchKeepsItsAnswerCurrentUntilTheNext) {
  Session s;
  s.on_input("re", t0);
  auto d1 = s.pending_at(t0 + 60ms);
  s.on_input("rep", t0 + 70ms);
  EXPECT_TRUE(s.is_current(d1->generation));
  auto d2 = s.pending_at(t0 + 130ms);
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->generation, 2u);
  EXPECT_FALSE(s.is_current(d1->generation));
}

TEST(Session, DispatchCarriesTheSortOfTheMoment) {
  Session s;
  s.sort_key = engine::query::SortKey::Size;
  s.descending = true;
  s.on_input("x", t0);
  auto d = s.pending_at(t0 + 60ms);
  EXPECT_EQ(*d, (Dispatch{"x", 1, true, engine::query::SortKey::Size}));
  EXPECT_EQ(s.last_query->second, engine::query::SortKey::Size);
}

TEST(Session, MarkError) {
  struct Case {
    std::string text;
    SessionStatus want;
  };
  const Case cases[] = {
      {"warming", SessionStatus::of(Kind::Warming)},
      {"Warming", {Kind::Error, "Warming"}},
      {"WARMING", {Kind::Error, "WARMING"}},
      {"连接失败", {Kind::Error, "连接失败"}},
      {"", {Kind::Error, ""}},
  };
  for (const auto& c : cases) {
    Session s;
    s.mark_error(c.text);
    EXPECT_EQ(s.status, c.want) << c.text;
  }
}

}  // namespace
