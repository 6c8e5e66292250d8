#include <gtest/gtest.h>

#include "app/i18n/i18n.h"
#include "app/ui/results/results.h"

namespace tovalo_app::ui::results {
namespace {

using namespace std::chrono_literals;
using K = session::SessionStatus::Kind;

protocol::HitEntry hit(std::string name) { return protocol::HitEntry{name, "/home/u/" + name, 10, 1700000000, false}; }

QueryResult ok(uint64_t seq, std::vector<protocol::HitEntry> hits, std::string echo = "relevance",
               std::optional<std::string> requested = std::nullopt, std::optional<EngineStatus> status = std::nullopt) {
  uint32_t n = uint32_t(hits.size());
  return QueryResult{query::OkPayload{std::move(hits), n, false, 1, 0, std::move(echo), std::move(requested)},
                     std::move(status), seq};
}

EngineStatus status_with_gaps(size_t n) {
  EngineStatus e{"ready", 100, {}, 0};
  for (size_t i = 0; i < n; ++i) e.gaps.push_back(protocol::Gap{"/p" + std::to_string(i), "Permission denied"});
  return e;
}

struct State : ::testing::Test {
  host::ContextPtr ctx = std::make_shared<host::Context>();
  ResultsState s{ctx, "/nonexistent"};
  std::vector<session::Dispatch> sent;
  int status_fetches = 0, restarts = 0;
  Clock::time_point t0 = Clock::now();

  void SetUp() override {
    s.dispatcher = [this](session::Dispatch d) { sent.push_back(d); };
    s.status_fetcher = [this] { status_fetches++; };
    s.restarter = [this] { restarts++; };
  }
  // Types the text and lets the debounce pass: the dispatched request.
  session::Dispatch search(const std::string& text) {
    s.query = text;
    s.on_edit(t0);
    t0 += 100ms;
    s.tick(t0);
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? session::Dispatch{} : sent.back();
  }
  void answer(QueryResult r) {
    s.results_tx.send(std::move(r));
    t0 += 10ms;
    s.tick(t0);
  }
  // Lets a re-run's debounce pass.
  std::optional<session::Dispatch> settle() {
    size_t before = sent.size();
    t0 += 100ms;
    s.tick(t0);
    if (sent.size() == before) return std::nullopt;
    return sent.back();
  }
};

TEST(Sorting, EachColumnCyclesThroughItsDirectionsAndRelevance) {
  struct Case {
    SortKey key;
    bool asc;
    SortKey clicked;
    SortKey want_key;
    bool want_asc;
    bool wire_desc;
  } cases[] = {
      {SortKey::Relevance, true, SortKey::Name, SortKey::Name, true, false},
      {SortKey::Name, true, SortKey::Name, SortKey::Name, false, true},
      {SortKey::Name, false, SortKey::Name, SortKey::Relevance, true, false},
      {SortKey::Relevance, true, SortKey::Mtime, SortKey::Mtime, false, false},  // newest first
      {SortKey::Mtime, false, SortKey::Mtime, SortKey::Mtime, true, true},
      {SortKey::Mtime, true, SortKey::Mtime, SortKey::Relevance, false, false},
      {SortKey::Size, false, SortKey::Path, SortKey::Path, true, false},  // another column starts afresh
      {SortKey::Name, true, SortKey::Mtime, SortKey::Mtime, false, false},
      {SortKey::Size, true, SortKey::Size, SortKey::Size, false, true},
  };
  for (const auto& c : cases) {
    auto [k, asc] = next_sort(c.key, c.asc, c.clicked);
    EXPECT_EQ(k, c.want_key) << c.key << " asc=" << c.asc << " click " << c.clicked;
    EXPECT_EQ(asc, c.want_asc) << c.key << " asc=" << c.asc << " click " << c.clicked;
    EXPECT_EQ(wire_descending(k, asc), c.wire_desc) << k << " asc=" << asc;
  }
}

TEST_F(State, ThreeClicksOnNameSendNameAscendingDescendingThenRelevance) {
  auto first = search("abc");
  answer(ok(first.generation, {hit("a")}));
  struct Want {
    SortKey key;
    bool desc;
  } wants[] = {{SortKey::Name, false}, {SortKey::Name, true}, {SortKey::Relevance, false}};
  for (const auto& w : wants) {
    s.header_click(SortKey::Name, t0);
    auto d = settle();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text, "abc");
    EXPECT_EQ(d->sort_key, w.key);
    EXPECT_EQ(d->descending, w.desc);
  }
  EXPECT_EQ(s.sort_key, SortKey::Relevance);
}

TEST_F(State, DateFirstClickIsNewestFirstAndTheSecondSendsDescending) {
  auto first = search("abc");
  answer(ok(first.generation, {hit("a")}));
  s.header_click(SortKey::Mtime, t0);
  auto d = settle();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sort_key, SortKey::Mtime);
  EXPECT_FALSE(d->descending);
  EXPECT_FALSE(s.ascending);
  s.header_click(SortKey::Mtime, t0);
  d = settle();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->descending);
}

TEST_F(State, AHeaderClickBeforeAnySearchQueuesNothingButTheNextSearchUsesTheOrder) {
  s.header_click(SortKey::Size, t0);
  EXPECT_FALSE(settle());
  auto d = search("abc");
  EXPECT_EQ(d.sort_key, SortKey::Size);
  EXPECT_FALSE(d.descending);
}

TEST_F(State, AnEchoThatDiffersFromTheSentSortMarksTheEngineOutdated) {
  struct Case {
    std::string echo;
    bool offline;
    bool unapplied;
  } cases[] = {{"", false, true}, {"size", false, false},
               // The index file answering for a stopped engine: not outdated.
               {"relevance", true, false}};
  for (const auto& c : cases) {
    s.sort_key = SortKey::Relevance;
    s.header_click(SortKey::Size, t0);
    auto d = search("abc" + c.echo);
    ASSERT_EQ(d.sort_key, SortKey::Size);
    auto r = ok(d.generation, {hit("a")}, c.echo, "size");
    std::get<query::OkPayload>(r.payload).offline = c.offline;
    answer(std::move(r));
    EXPECT_EQ(s.sort_unapplied, c.unapplied) << "echo " << c.echo;
    if (c.offline) { EXPECT_EQ(s.session.status.kind, K::Offline); }
  }
  // A relevance query clears the notice.
  s.sort_unapplied = true;
  s.sort_key = SortKey::Relevance;
  s.session.sort_key = SortKey::Relevance;
  auto d = search("xyz");
  answer(ok(d.generation, {hit("x")}));
  EXPECT_FALSE(s.sort_unapplied);
}

TEST_F(State, FailedAnswersEmptyTheTableAndChooseTheirNote) {
  auto d = search("abc");
  answer(ok(d.generation, {hit("a"), hit("b")}));
  s.selection = {1};
  d = search("abcd");
  answer(QueryResult{query::ErrPayload{std::nullopt, true}, std::nullopt, d.generation});
  EXPECT_TRUE(s.hits.empty());
  EXPECT_TRUE(s.selection.empty());
  EXPECT_EQ(s.note, StatusNote::engine_not_ready());
  EXPECT_TRUE(s.note_error);
  EXPECT_EQ(s.session.status.kind, K::NoEngine);
  d = search("abcde");
  answer(QueryResult{query::ErrPayload{"warming", false}, std::nullopt, d.generation});
  EXPECT_EQ(s.session.status.kind, K::Warming);
  EXPECT_FALSE(s.note);
  EXPECT_FALSE(s.note_error);
  d = search("abcdef");
  answer(QueryResult{query::ErrPayload{std::nullopt, false}, std::nullopt, d.generation});
  EXPECT_EQ(s.note, StatusNote::query_failed());
  EXPECT_EQ(s.session.status.kind, K::Error);
}

// Nothing tells the window when the first index is done: a search refused
// meanwhile is asked again, while the window is shown, until it is answered.
TEST_F(State, ASearchRefusedWhileTheIndexIsBuiltIsAskedAgainWhileShown) {
  s.visible = true;
  auto d = search("abc");
  answer(QueryResult{query::ErrPayload{"warming", false}, std::nullopt, d.generation});
  ASSERT_EQ(s.session.status.kind, K::Warming);
  EXPECT_FALSE(settle());
  t0 += ResultsState::kWarmingRetry;
  s.tick(t0);
  auto again = settle();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, "abc");
  answer(QueryResult{query::ErrPayload{"warming", false}, std::nullopt, again->generation});
  t0 += ResultsState::kWarmingRetry;
  s.tick(t0);
  auto third = settle();
  ASSERT_TRUE(third);
  answer(ok(third->generation, {hit("abc")}));
  EXPECT_EQ(s.hits.size(), 1u);
  t0 += 10 * ResultsState::kWarmingRetry;
  s.tick(t0);
  EXPECT_FALSE(settle());

  // Hidden, the window asks nothing; shown again, it does.
  d = search("abcd");
  answer(QueryResult{query::ErrPayload{"warming", false}, std::nullopt, d.generation});
  s.visible = false;
  t0 += 10 * ResultsState::kWarmingRetry;
  s.tick(t0);
  EXPECT_FALSE(settle());
  s.visible = true;
  s.tick(t0);
  t0 += ResultsState::kWarmingRetry;
  s.tick(t0);
  auto shown = settle();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->text, "abcd");
}

TEST_F(State, AnOfflineAnswerIsAStoppedEngineNotAnOutdatedOne) {
  auto d = search("abc");
  answer(ok(d.generation, {hit("a")}, "relevance", std::nullopt, EngineStatus{"ready", 5, {}, 0}));
  EXPECT_FALSE(engine_stopped(s));
  // The engine is stopped; a sorted search is answered from the index file,
  // without a status (the engine's last one is stale) or with the file's.
  for (bool with_status : {false, true}) {
    s.sort_key = SortKey::Relevance;
    s.header_click(SortKey::Size, t0);
    d = search(with_status ? "abcd" : "abce");
    auto r = ok(d.generation, {hit("a")}, "relevance", "size");
    std::get<query::OkPayload>(r.payload).offline = true;
    if (with_status) r.status = EngineStatus{"offline", 5, {}, 1700000000};
    answer(std::move(r));
    EXPECT_FALSE(s.sort_unapplied) << with_status;
    // The rows are not in the order the header shows: that is said.
    EXPECT_TRUE(s.sort_offline) << with_status;
    EXPECT_TRUE(engine_stopped(s)) << with_status;
    EXPECT_EQ(s.engine_status.has_value(), with_status);
    EXPECT_EQ(s.session.status.kind, K::Offline);
  }
  // A running engine that ignores the sort is still flagged.
  s.header_click(SortKey::Name, t0);
  d = search("abcf");
  answer(ok(d.generation, {hit("a")}, "", "name", EngineStatus{"ready", 5, {}, 0}));
  EXPECT_TRUE(s.sort_unapplied);
  EXPECT_FALSE(s.sort_offline);
  EXPECT_FALSE(engine_stopped(s));
}

TEST_F(State, AnOfflineAnswerInRelevanceOrderIsSaidOnlyForASortedSearch) {
  struct Case {
    const char* text;
    std::optional<std::string> requested;
    bool offline;
    bool want;
  } cases[] = {{"a1", "size", true, true},
               {"a2", std::nullopt, true, false},
               {"a3", "size", false, false},
               {"a4", "name", true, true}};
  for (const auto& c : cases) {
    auto d = search(c.text);
    auto r = ok(d.generation, {hit("a")}, "relevance", c.requested);
    std::get<query::OkPayload>(r.payload).offline = c.offline;
    answer(std::move(r));
    EXPECT_EQ(s.sort_offline, c.want) << c.text;
  }
  // Cleared by what clears the outdated notice: a failed answer, an
  // emptied field, a hand-over from the palette, a successful restart.
  auto again = [&] {
    auto d = search("b");
    auto r = ok(d.generation, {hit("b")}, "relevance", "size");
    std::get<query::OkPayload>(r.payload).offline = true;
    answer(std::move(r));
    ASSERT_TRUE(s.sort_offline);
  };
  again();
  auto d = search("bc");
  answer(QueryResult{query::ErrPayload{std::nullopt, true}, std::nullopt, d.generation});
  EXPECT_FALSE(s.sort_offline);
  again();
  s.query.clear();
  s.on_edit(t0);
  EXPECT_FALSE(s.sort_offline);
  again();
  s.set_query("x");
  EXPECT_FALSE(s.sort_offline);
  again();
  s.take_restart(RestartOutcome::success(), t0);
  EXPECT_FALSE(s.sort_offline);
}

// An engine stopped from a terminal while the window is shown: its status
// is asked for again every little while, so "ready" and the gaps badge go.
TEST_F(State, TheEngineStatusIsAskedForAgainWhileTheWindowIsShown) {
  s.status_due = false;
  s.engine_status = status_with_gaps(2);
  s.visible = true;
  s.tick(t0);
  int fetches = status_fetches;
  t0 += ResultsState::kStatusRefresh - 10ms;
  s.tick(t0);
  EXPECT_EQ(status_fetches, fetches);
  t0 += 20ms;
  s.tick(t0);
  EXPECT_EQ(status_fetches, fetches + 1);
  // The engine is gone: no status.
  s.status_tx.send(std::nullopt);
  t0 += 10ms;
  s.tick(t0);
  EXPECT_FALSE(s.engine_status);
  EXPECT_TRUE(s.status_seen);
  EXPECT_EQ(info_text(s), i18n::tr(i18n::Text::StatusEngineNotRunning));
  // A repaint is asked for, so the next ask comes without input.
  EXPECT_TRUE(ctx->earliest_deadline());
  t0 += ResultsState::kStatusRefresh;
  s.tick(t0);
  EXPECT_EQ(status_fetches, fetches + 2);
  // Hidden, nothing is asked.
  s.visible = false;
  t0 += 10 * ResultsState::kStatusRefresh;
  s.tick(t0);
  EXPECT_EQ(status_fetches, fetches + 2);
}

TEST_F(State, ARefusedSearchKeepsTheDaemonsOwnWords) {
  struct Case {
    query::ErrPayload err;
    std::optional<std::string> refusal;
  } cases[] = {
      {{"limit", false, "查询耗时超过 800 ms 上限,已中止;请用更具体的词"}, "查询耗时超过 800 ms 上限,已中止;请用更具体的词"},
      // Not the daemon's answer: the generic texts stay.
      {{std::nullopt, false, "Connection timed out (os error 110)"}, std::nullopt},
      {{"limit", false, ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = search("ab" + std::to_string(sent.size()));
    answer(QueryResult{c.err, std::nullopt, d.generation});
    EXPECT_EQ(s.refusal, c.refusal) << c.err.message;
    EXPECT_EQ(s.note, StatusNote::query_failed());
  }
  auto d = search("abc");
  answer(QueryResult{cases[0].err, std::nullopt, d.generation});
  ASSERT_TRUE(s.refusal);
  d = search("abcd");
  answer(ok(d.generation, {hit("a")}));
  EXPECT_FALSE(s.refusal);
}

TEST_F(State, AStaleAnswerChangesNothingNotEvenTheEngineStatus) {
  auto old = search("ab");
  auto now = search("abc");
  answer(ok(old.generation, {hit("old")}, "relevance", std::nullopt, EngineStatus{"building", 5, {}, 0}));
  EXPECT_TRUE(s.hits.empty());
  EXPECT_FALSE(s.engine_status);
  EXPECT_TRUE(s.in_flight);
  EXPECT_FALSE(s.status_seen);
  answer(ok(now.generation, {hit("new")}, "relevance", std::nullopt, EngineStatus{"ready", 5, {}, 0}));
  ASSERT_EQ(s.hits.size(), 1u);
  EXPECT_EQ(s.engine_status->state, "ready");
  EXPECT_FALSE(s.in_flight);
  EXPECT_EQ(s.session.status.kind, K::Searching);  // hits: stays
}

TEST_F(State, SetQueryEmptiesTheTableAndAsksForADispatch) {
  auto d = search("abc");
  answer(ok(d.generation, {hit("a")}));
  s.sort_unapplied = true;
  s.set_query("report");
  EXPECT_EQ(s.query, "report");
  EXPECT_TRUE(s.hits.empty());
  EXPECT_FALSE(s.sort_unapplied);
  ASSERT_TRUE(ctx->earliest_deadline());
  EXPECT_TRUE(settle());
  EXPECT_EQ(sent.back().text, "report");

  host::ContextPtr quiet = std::make_shared<host::Context>();
  ResultsState e{quiet, "/nonexistent"};
  e.set_query("");
  EXPECT_EQ(e.session.status.kind, K::Idle);
  EXPECT_FALSE(quiet->earliest_deadline());
}

TEST_F(State, EmptyingTheFieldEmptiesTheTableAtOnce) {
  auto d = search("abc");
  answer(ok(d.generation, {hit("a")}));
  s.query.clear();
  s.on_edit(t0);
  EXPECT_TRUE(s.hits.empty());
  EXPECT_EQ(s.session.status.kind, K::Idle);
  // The answer to the old text that was still under way is dropped.
  answer(ok(d.generation, {hit("late")}));
  EXPECT_TRUE(s.hits.empty());
}

TEST_F(State, ShowingAgainKeepsRowsAndSelectionButDropsTheNote) {
  auto d = search("abc");
  answer(ok(d.generation, {hit("a"), hit("b")}));
  s.row_clicked(1);
  s.note = StatusNote::message("Failed to open");
  s.note_error = true;
  s.want_focus = false;
  s.status_due = false;
  int fetches = status_fetches;
  s.prepare_open();
  EXPECT_EQ(s.hits.size(), 2u);
  EXPECT_EQ(s.selection, std::set<size_t>{1});
  EXPECT_FALSE(s.note);
  EXPECT_FALSE(s.note_error);
  EXPECT_TRUE(s.want_focus);
  EXPECT_TRUE(s.status_due);
  s.tick(t0);
  EXPECT_EQ(status_fetches, fetches + 1);
}

TEST_F(State, TheGapsPanelClosesOnlyOnAFreshStatusWithoutGaps) {
  s.status_due = false;
  s.engine_status = EngineStatus{"ready", 1, {}, 0};
  // The tray opens the panel and asks for a status; the old status (no
  // gaps) must not close it before the fresh one arrives.
  s.gaps_open = true;
  s.prepare_open();
  s.tick(t0);
  EXPECT_TRUE(s.gaps_open);
  s.status_tx.send(status_with_gaps(3));
  s.tick(t0);
  EXPECT_TRUE(s.gaps_open);
  // A later status without gaps closes it; so does no status at all.
  s.status_tx.send(status_with_gaps(0));
  s.tick(t0);
  EXPECT_FALSE(s.gaps_open);
  s.gaps_open = true;
  s.status_tx.send(std::nullopt);
  s.tick(t0);
  EXPECT_FALSE(s.gaps_open);
  EXPECT_FALSE(s.engine_status);
  // A query answer's status counts as fresh too.
  s.gaps_open = true;
  auto d = search("abc");
  answer(ok(d.generation, {hit("a")}, "relevance", std::nullopt, status_with_gaps(0)));
  EXPECT_FALSE(s.gaps_open);
}

TEST_F(State, TheBadgeTogglesThePanel) {
  s.engine_status = status_with_gaps(2);
  s.gaps_badge_clicked();
  EXPECT_TRUE(s.gaps_open);
  s.gaps_badge_clicked();
  EXPECT_FALSE(s.gaps_open);
}

TEST_F(State, ARestartStartsOnceAndItsOutcomeClearsTheNoticeOrBecomesTheNote) {
  s.header_click(SortKey::Size, t0);
  auto d = search("abc");
  answer(ok(d.generation, {hit("a")}, "", "size"));
  ASSERT_TRUE(s.sort_unapplied);
  s.restart_clicked();
  s.restart_clicked();
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(s.restart_in_flight);
  s.status_due = false;
  s.restart_tx.send(RestartOutcome::success());
  t0 += 10ms;
  s.tick(t0);
  EXPECT_FALSE(s.restart_in_flight);
  EXPECT_FALSE(s.sort_unapplied);
  EXPECT_TRUE(s.status_due);
  auto again = settle();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sort_key, SortKey::Size);

  s.sort_unapplied = true;
  s.restart_clicked();
  s.restart_tx.send(RestartOutcome::failed("引擎重启失败: 找不到 tovalo"));
  s.tick(t0);
  EXPECT_EQ(s.note, StatusNote::message("引擎重启失败: 找不到 tovalo"));
  EXPECT_TRUE(s.note_error);
  EXPECT_TRUE(s.sort_unapplied);
  // No notice: no restart is offered.
  s.sort_unapplied = false;
  s.restart_clicked();
  EXPECT_EQ(restarts, 2);
}

// A stopped engine started again from the status bar: the outcome brings
// the new engine's status, and from then on the bar neither says the
// engine does not run nor offers to start it, whether the index file
// answered with its own status or without one.
TEST_F(State, ARestartThatStartedTheEngineShowsItRunningAtOnce) {
  for (bool file_status : {false, true}) {
    SCOPED_TRACE(file_status);
    s.engine_status.reset();
    auto d = search(file_status ? "abc" : "abd");
    auto r = ok(d.generation, {hit("a")});
    std::get<query::OkPayload>(r.payload).offline = true;
    if (file_status) r.status = EngineStatus{"offline", 5, {}, 1700000000};
    answer(std::move(r));
    ASSERT_TRUE(engine_stopped(s));
    s.restart_clicked();
    ASSERT_TRUE(s.restart_in_flight);
    s.restart_tx.send(RestartOutcome::success(EngineStatus{"building", 12, {}, 0}));
    t0 += 10ms;
    s.tick(t0);
    EXPECT_FALSE(s.restart_in_flight);
    EXPECT_FALSE(engine_stopped(s));
    EXPECT_EQ(info_text(s), "1 项 · 匹配 1 ms · 读取 0 ms · 索引构建中(12 条)");
    EXPECT_TRUE(s.status_due);  // and its status is asked for again
    // Without a status from the new engine, what the window knew stays.
    s.engine_status = EngineStatus{"offline", 5, {}, 1700000000};
    s.restart_clicked();
    s.restart_tx.send(RestartOutcome::success());
    s.tick(t0);
    EXPECT_TRUE(engine_stopped(s));
  }
}

TEST_F(State, CompositionIsNotSearched) {
  s.composing = true;
  s.query = "ni";
  s.on_edit(t0);
  EXPECT_FALSE(settle());
}

}  // namespace
}  // namespace tovalo_app::ui::results
