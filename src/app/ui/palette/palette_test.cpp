#include "app/ui/palette/palette.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <algorithm>

#include "app/i18n/i18n.h"
#include "app/ui/host/headless.h"
#include "testing/temp_dir.h"
#include "util/log.h"

namespace tovalo_app::ui::palette {
namespace {

using i18n::Text;
using namespace std::chrono_literals;
using K = session::SessionStatus::Kind;
using host::Key;

protocol::HitEntry hit(std::string name, std::string folder = "/home/u/docs", bool dir = false) {
  return protocol::HitEntry{name, folder + "/" + name, std::nullopt, std::nullopt, dir};
}

QueryResult ok(uint64_t seq, std::vector<protocol::HitEntry> hits, std::string state = "ready") {
  uint32_t n = uint32_t(hits.size());
  return QueryResult{OkPayload{std::move(hits), n, false, 1, 1, "relevance", {}}, EngineStatus{state, 10, {}, 0}, seq};
}

struct Fixture : ::testing::Test {
  host::Headless h{700, 600};
  std::vector<session::Dispatch> sent;
  std::vector<std::pair<std::string, bool>> opened;
  OpenResult open_result;
  std::unique_ptr<PaletteState> p;

  void SetUp() override {
    i18n::set_current(i18n::Lang::En);
    p = std::make_unique<PaletteState>(h.ctx_ptr(), "/nonexistent", host::viewport_id("palette"), std::nullopt);
    p->dispatcher = [this](session::Dispatch d) { sent.push_back(d); };
    p->opener = [this](const std::string& path, bool reveal) {
      opened.emplace_back(path, reveal);
      return open_result;
    };
    p->mouse_down = [] { return false; };
    p->contains_mouse = [] { return true; };
    p->last_space = [] { return std::optional<platform::SpaceChange>(); };
    // The search field takes the keyboard focus over the first frames.
    frame();
    frame();
  }
  void TearDown() override { i18n::set_current(i18n::Lang::ZhHans); }

  uint8_t frame(float dt = 1.0f / 60) {
    uint8_t r = 2;
    h.frame([&](host::Frame& f) { r = p->draw(f); }, dt);
    return r;
  }
  // Types `text` and lets the debounce fire: the dispatched generation.
  uint64_t search(const std::string& text) {
    h.type(text);
    frame();
    p->tick(host::Clock::now() + 100ms);
    if (sent.empty()) ADD_FAILURE() << "nothing dispatched for " << text;
    return sent.empty() ? 0 : sent.back().generation;
  }
  void answer(QueryResult r) {
    p->results_tx.send(std::move(r));
    p->tick(host::Clock::now() + 1s);
  }
};

TEST_F(Fixture, EmptyPanelIs176HighAndShowsTheHintTexts) {
  for (int i = 0; i < 20; ++i) frame(0.02f);
  EXPECT_FLOAT_EQ(p->content_height, 176);
  EXPECT_TRUE(h.drew_text("Type to search"));
  EXPECT_TRUE(h.drew_text("Open"));
  EXPECT_TRUE(h.drew_text("esc"));
}

TEST_F(Fixture, FooterKeysReadAsLinuxKeysOneCapEach) {
  frame();
  auto texts = h.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Ctrl"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Alt"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "↵"), 3);
  for (const auto& t : texts)
    for (std::string_view glyph : {"⌘", "⌥", "⇧", "⌃"}) EXPECT_EQ(t.find(glyph), std::string::npos) << t;
  EXPECT_EQ(i18n::tr(Text::OpenInFullWindow), "Open in Full Window (Alt+↵)");
}

TEST_F(Fixture, TheFramesAfterASummonsLogTheirTiming) {
  util::log::Capture cap;
  p->summoned_at = host::Clock::now();
  p->reset();
  frame();
  frame();
  EXPECT_EQ(cap.count_containing("悬浮条首帧计时:pass#"), 2u);
  EXPECT_EQ(cap.count_containing("距上帧 -"), 0u);  // the fixture drew frames before
  EXPECT_GE(cap.count_containing("排帧因=[\"palette"), 1u);
  EXPECT_EQ(cap.count_containing("悬浮条首帧结算:pass#"), 2u);
}

TEST_F(Fixture, OnlyTheNewestGenerationIsShown) {
  uint64_t g1 = search("ab");
  uint64_t g2 = search("c");
  ASSERT_NE(g1, g2);
  answer(ok(g2, {hit("new.txt")}));
  answer(ok(g1, {hit("old.txt")}));  // older, arrives last: dropped
  ASSERT_EQ(p->hits.size(), 1u);
  EXPECT_EQ(p->hits[0].name, "new.txt");
}

TEST_F(Fixture, DownAndUpStayWithinTheRowsAndReturnOpensTheSelection) {
  uint64_t g = search("report");
  answer(ok(g, {hit("a.pdf"), hit("b.pdf")}));
  frame();
  h.press(Key::Up, 265);
  frame();
  EXPECT_EQ(p->selected, 0u);
  h.press(Key::Down, 264);
  frame();
  h.press(Key::Down, 264);
  frame();
  EXPECT_EQ(p->selected, 1u);
  h.press(Key::Enter, 257);
  EXPECT_EQ(frame(), 0);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], (std::pair<std::string, bool>{"/home/u/docs/b.pdf", false}));
  EXPECT_EQ(p->input, "report");  // the field never saw Return
}

std::vector<protocol::HitEntry> many(size_t n, const std::string& stem = "f") {
  std::vector<protocol::HitEntry> out;
  for (size_t i = 0; i < n; ++i) out.push_back(hit(stem + std::to_string(i) + ".txt"));
  return out;
}

TEST_F(Fixture, MovingDownScrollsJustEnoughAndANewAnswerStartsAtTheTop) {
  uint64_t g = search("f");
  answer(ok(g, many(20)));
  frame();
  // Rows 0..5 fit in the 346-point list; row 6 needs 58 more.
  for (int i = 0; i < 6; ++i) {
    h.press(Key::Down, 264);
    frame();
  }
  frame();
  EXPECT_EQ(p->selected, 6u);
  EXPECT_FLOAT_EQ(p->list_scroll_y, 6 * 58.0f + 56 - 346);
  // Back up to row 1: the row's top is the list's top, no further.
  for (int i = 0; i < 5; ++i) {
    h.press(Key::Up, 265);
    frame();
  }
  frame();
  EXPECT_EQ(p->selected, 1u);
  EXPECT_FLOAT_EQ(p->list_scroll_y, 58.0f);
  for (int i = 0; i < 18; ++i) {
    h.press(Key::Down, 264);
    frame();
  }
  frame();
  EXPECT_GT(p->list_scroll_y, 600.0f);
  // The next answer opens on its first row, the one Return opens.
  uint64_t g2 = search("g");
  answer(ok(g2, many(20, "g")));
  frame();
  frame();
  EXPECT_EQ(p->selected, 0u);
  EXPECT_FLOAT_EQ(p->list_scroll_y, 0.0f);
}

TEST_F(Fixture, ClickingARowLeavesTypingInTheSearchField) {
  uint64_t g = search("ab");
  answer(ok(g, many(3)));
  frame();
  frame();
  // Row 1 of the list, which starts below the top band, input row, divider
  // and 8 blank.
  float y = kTopBand + 64 + 1 + 8 + 58 + 28;
  h.mouse(300, y, true);
  frame();
  h.mouse(300, y, false);
  frame();
  EXPECT_EQ(p->selected, 1u);
  frame();
  frame();
  h.type("c");
  frame();
  EXPECT_EQ(p->input, "abc");
}

TEST_F(Fixture, CtrlReturnRevealsAndAltReturnHandsTheTextToTheFullWindow) {
  uint64_t g = search("x");
  answer(ok(g, {hit("a.pdf")}));
  h.press(Key::Enter, 257, {.ctrl = true});
  EXPECT_EQ(frame(), 0);
  EXPECT_TRUE(opened.at(0).second);
  h.press(Key::Enter, 257, {.alt = true});
  EXPECT_EQ(frame(), 1);
  EXPECT_EQ(p->full_window_query, "x");
}

TEST_F(Fixture, ResetEmptiesTheFieldEvenWhileItHasTheFocus) {
  search("abc");
  p->reset();
  frame();
  frame();
  h.type("z");
  frame();
  EXPECT_EQ(p->input, "z");
}

TEST_F(Fixture, ReturnWithoutRowsStaysAndEscapeHides) {
  h.press(Key::Enter, 257);
  EXPECT_EQ(frame(), 2);
  EXPECT_TRUE(opened.empty());
  h.press(Key::Escape, 256);
  EXPECT_EQ(frame(), 0);
}

TEST_F(Fixture, WhileAnInputMethodComposesItsKeysLeaveThePaletteAlone) {
  using host::ImeEvent;
  uint64_t g = search("report");
  answer(ok(g, {hit("a.pdf"), hit("b.pdf")}));
  frame();
  h.ime({ImeEvent::Kind::Composing, true});
  EXPECT_EQ(frame(), 2);
  EXPECT_TRUE(p->composing);
  // The commit ends it and its text is searched; in the commit's frame the
  // palette still takes no key.
  size_t dispatched = sent.size();
  h.ime({ImeEvent::Kind::Commit, false});
  h.type("你好");
  h.press(Key::Down, 264);
  EXPECT_EQ(frame(), 2);
  EXPECT_EQ(p->selected, 0u);
  EXPECT_FALSE(p->composing);
  EXPECT_EQ(p->input, "report你好");
  p->tick(host::Clock::now() + 100ms);
  ASSERT_GT(sent.size(), dispatched);
  EXPECT_EQ(sent.back().text, "report你好");
  answer(ok(sent.back().generation, {hit("a.pdf"), hit("b.pdf")}));
  // Frames after a composition began, it still holds the keys back.
  h.ime({ImeEvent::Kind::Composing, true});
  frame();
  struct {
    Key key;
    int native;
  } keys[] = {{Key::Down, 264}, {Key::Up, 265}, {Key::Enter, 257}, {Key::Escape, 256}};
  for (auto k : keys) {
    h.press(k.key, k.native);
    EXPECT_EQ(frame(), 2);
  }
  EXPECT_EQ(p->selected, 0u);
  EXPECT_TRUE(opened.empty());
  // Ended: the keys are the palette's again, from the next frame.
  h.ime({ImeEvent::Kind::Composing, false});
  frame();
  h.press(Key::Escape, 256);
  EXPECT_EQ(frame(), 0);
}

// Text that reached the field while a composition was under way (the
// server's own window shows what it composes, so the field only ever holds
// real text) is searched once the composition ends, also when the frame
// that ends it changes nothing.
TEST_F(Fixture, TextTypedWhileAnInputMethodComposedIsSearchedOnceItEnds) {
  using host::ImeEvent;
  search("holi");
  h.ime({ImeEvent::Kind::Composing, true});
  frame();
  h.type("day_1");
  frame();
  EXPECT_EQ(p->input, "holiday_1");
  h.ime({ImeEvent::Kind::Composing, false});
  frame();
  frame();
  p->tick(host::Clock::now() + 100ms);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().text, "holiday_1");
}

TEST_F(Fixture, AMissingFileShowsTheBadgeAndStays) {
  uint64_t g = search("gone");
  answer(ok(g, {hit("gone.txt")}));
  open_result = {OpenResult::Kind::Missing, {}};
  h.press(Key::Enter, 257);
  EXPECT_EQ(frame(), 2);
  ASSERT_TRUE(p->badge);
  EXPECT_EQ(p->badge->text(), "File not found; the index may be out of date");
  EXPECT_EQ(p->badge->tone, 2);
}

TEST_F(Fixture, AZeroHitAnswerWhileTypingKeepsTheRowsUntilInputSettles) {
  uint64_t g = search("rep");
  answer(ok(g, {hit("report.pdf")}));
  uint64_t g2 = search("repz");
  p->results_tx.send(ok(g2, {}));
  p->tick(host::Clock::now());  // within 400 ms of the keystroke
  EXPECT_TRUE(p->holding_stale);
  EXPECT_EQ(p->hits.size(), 1u);
  std::this_thread::sleep_for(420ms);
  frame();
  EXPECT_FALSE(p->holding_stale);
  EXPECT_TRUE(p->hits.empty());
  EXPECT_EQ(p->session.status.kind, K::Done);
  frame();
  EXPECT_TRUE(h.drew_text("No matches"));
}

TEST_F(Fixture, AFailedSearchWithoutADaemonSaysEngineNotRunning) {
  uint64_t g = search("x");
  answer(QueryResult{ErrPayload{std::nullopt, true}, std::nullopt, g});
  EXPECT_EQ(p->session.status.kind, K::NoEngine);
  ASSERT_TRUE(p->badge);
  EXPECT_EQ(p->badge->text(), "Engine not running");
  frame();
  EXPECT_TRUE(h.drew_text("Engine not running"));
}

// The engine says nothing when its first index is done; a palette showing
// "building" would stay empty until the user typed again.
TEST_F(Fixture, ASearchRefusedWhileTheIndexIsBuiltIsAskedAgainUntilAnswered) {
  auto warming = [](uint64_t g) { return QueryResult{ErrPayload{"warming", false, "building"}, std::nullopt, g}; };
  uint64_t g = search("rep");
  answer(warming(g));
  ASSERT_EQ(p->session.status.kind, K::Warming);
  EXPECT_EQ(p->badge->text(), "Building index");
  auto t = host::Clock::now() + 2s;
  p->tick(t);
  p->tick(t + 900ms);
  p->tick(t + 960ms);
  EXPECT_EQ(sent.size(), 1u) << "asked again before a second had passed";
  p->tick(t + 1000ms);
  p->tick(t + 1100ms);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back().text, "rep");
  EXPECT_GT(sent.back().generation, g);
  EXPECT_EQ(p->session.status.kind, K::Searching);
  p->tick(t + 5s);
  EXPECT_EQ(sent.size(), 2u) << "asked again while an answer was awaited";

  p->results_tx.send(warming(sent.back().generation));
  p->tick(t + 5s);
  p->tick(t + 5s);
  p->tick(t + 6100ms);
  p->tick(t + 6200ms);
  ASSERT_EQ(sent.size(), 3u) << "refused twice, asked a third time";

  p->results_tx.send(ok(sent.back().generation, {hit("report.pdf")}));
  p->tick(t + 6200ms);
  EXPECT_EQ(p->hits.size(), 1u);
  EXPECT_FALSE(p->badge);
  p->tick(t + 20s);
  EXPECT_EQ(sent.size(), 3u) << "an answered search is not asked again";
}

TEST_F(Fixture, ARefusedSearchIsNotAskedAgainOnceHiddenOrEmptied) {
  for (bool hide : {true, false}) {
    SCOPED_TRACE(hide ? "hidden" : "emptied");
    sent.clear();
    uint64_t g = search("rep");
    answer(QueryResult{ErrPayload{"warming", false, "building"}, std::nullopt, g});
    ASSERT_EQ(p->session.status.kind, K::Warming);
    if (hide) {
      p->reset();
    } else {
      for (int i = 0; i < 3; ++i) {
        h.press(Key::Backspace, 259);
        frame();
        frame();  // the release, before the next press
      }
      ASSERT_EQ(p->input, "");
    }
    auto t = host::Clock::now() + 2s;
    p->tick(t);
    p->tick(t + 1100ms);
    p->tick(t + 1200ms);
    EXPECT_EQ(sent.size(), 1u);
    p->reset();
    frame();
    frame();
  }
}

TEST_F(Fixture, FocusLostWithAButtonDownHidesAtOnceOtherwiseAfter800ms) {
  host::ViewportInfo info;
  info.focused = true;
  h.set_info(info);
  frame();
  info.focused = false;
  h.set_info(info);
  EXPECT_EQ(frame(), 2);  // pending
  ASSERT_TRUE(p->focus_lost_at);
  p->focus_lost_at = host::Clock::now() - 900ms;
  EXPECT_EQ(frame(), 0);

  p->reset();
  info.focused = true;
  h.set_info(info);
  frame();
  p->mouse_down = [] { return true; };
  info.focused = false;
  h.set_info(info);
  EXPECT_EQ(frame(), 0);
}

TEST_F(Fixture, ADesktopSwitchExcusesOneFocusLoss) {
  host::Clock::time_point switched;
  p->last_space = [&] { return std::optional<platform::SpaceChange>(platform::SpaceChange{1, switched}); };
  host::ViewportInfo info;
  info.focused = true;
  h.set_info(info);
  frame();
  info.focused = false;
  h.set_info(info);
  frame();
  // The loss came 100 ms after a switch, and its 800 ms are over.
  p->focus_lost_at = host::Clock::now() - 850ms;
  switched = *p->focus_lost_at - 100ms;
  EXPECT_EQ(frame(), 2);
  EXPECT_EQ(p->space_exempt_seq, 1u);
  // The same switch does not excuse a second loss.
  info.focused = true;
  h.set_info(info);
  frame();
  info.focused = false;
  h.set_info(info);
  frame();
  p->focus_lost_at = host::Clock::now() - 850ms;
  EXPECT_EQ(frame(), 0);
}

TEST(PaletteText, FolderLineKeepsHeadAndTail) {
  std::string f64(64, 'a'), f65 = std::string(31, 'b') + std::string(2, 'c') + std::string(32, 'd');
  EXPECT_EQ(folder_line(f64 + "/x.txt"), f64);
  EXPECT_EQ(folder_line(f65 + "/x.txt"), std::string(31, 'b') + "…" + std::string(32, 'd'));
  EXPECT_EQ(folder_line("plain"), "plain");
}

TEST(PaletteText, BadgesFromEngineStateThenSessionStatus) {
  using B = Badge::Kind;
  auto st = [](K k) { return session::SessionStatus::of(k); };
  struct Case {
    session::SessionStatus s;
    std::optional<std::string> engine;
    std::optional<B> want;
    uint8_t tone;
  } cases[] = {
      {st(K::Searching), "ready", std::nullopt, 0},
      {st(K::Error), "ready", B::QueryFailed, 2},
      {st(K::Searching), "offline", B::OfflineIndex, 1},
      {st(K::Searching), "building", B::Building, 0},
      {st(K::Searching), "degraded", B::Rescanning, 1},
      {st(K::Searching), "reconciling", B::Reconciling, 1},
      {st(K::NoEngine), std::nullopt, B::EngineNotRunning, 2},
      {st(K::Warming), "weird", B::Warming, 0},
      {st(K::Done), std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::optional<EngineStatus> e;
    if (c.engine) e = EngineStatus{*c.engine, 5, {}, 0};
    auto b = badge_note(c.s, e);
    ASSERT_EQ(b.has_value(), c.want.has_value()) << (c.engine ? *c.engine : "-");
    if (b) {
      EXPECT_EQ(b->kind, *c.want);
      EXPECT_EQ(b->tone, c.tone);
    }
  }
  i18n::set_current(i18n::Lang::ZhHans);
  EXPECT_EQ((Badge{B::Building, 0, 42}.text()), "建索引中 42");
  // A start that failed is said beside "not running", in the language of
  // the moment the note was made.
  EXPECT_EQ(badge_note(st(K::NoEngine), std::nullopt)->text(), "引擎未运行");
  EXPECT_EQ(badge_note(st(K::NoEngine), std::nullopt, true)->text(), "引擎未运行 · 启动引擎失败");
  i18n::set_current(i18n::Lang::En);
  EXPECT_EQ(badge_note(st(K::NoEngine), std::nullopt, true)->text(), "Engine not running · Failed to start the engine");
  i18n::set_current(i18n::Lang::ZhHans);
}

TEST(PaletteText, FooterDropsHintsFromTheEnd) {
  host::Headless h;
  std::vector<size_t> wide, narrow;
  h.frame([&](host::Frame&) {
    wide = footer_hints_shown(700, 0);
    narrow = footer_hints_shown(200, 60);
  });
  EXPECT_EQ(wide.size(), 4u);
  ASSERT_FALSE(narrow.empty());
  EXPECT_EQ(narrow[0], 0u);  // "Open" always stays
  EXPECT_LT(narrow.size(), 4u);
}

TEST(PaletteColorsTest, PremultipliedBytesBecomeStraightAlpha) {
  EXPECT_EQ(premul(153, 153, 153, 153), IM_COL32(255, 255, 255, 153));
  EXPECT_EQ(premul(0, 0, 0, 0), IM_COL32(0, 0, 0, 0));
  EXPECT_EQ(scale({31, 31, 31, 31}, 0.5f), (std::array<uint8_t, 4>{16, 16, 16, 16}));
  EXPECT_EQ(scale({250, 0, 0, 255}, 1.2f), (std::array<uint8_t, 4>{255, 0, 0, 255}));
}

TEST(OpenPath, ANameCannotForgeALogLine) {
  tvltest::TempDir dir("open-name");
  // A stand-in opener on PATH, so that nothing is opened for real.
  std::ofstream(dir.file("xdg-open")) << "#!/bin/sh\nexit 0\n";
  ::chmod(dir.file("xdg-open").c_str(), 0755);
  const std::string name = "a\n[INFO] forged\x1b[2J";
  std::ofstream(dir.file(name)) << "";
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  util::log::Capture cap;
  auto r = open_path(dir.file(name), false);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(r.kind, OpenResult::Kind::Ok);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], "[INFO] 默认应用打开:\"" + dir.path() + "/a\\n[INFO] forged\\u{1b}[2J\"");
}

}  // namespace
}  // namespace tovalo_app::ui::palette
