#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/i18n/i18n.h"
#include "app/ui/host/headless.h"
#include "app/ui/results/results.h"
#include "util/log.h"

namespace tovalo_app::ui::results {
namespace {

using namespace std::chrono_literals;

protocol::HitEntry hit(std::string name, std::optional<uint64_t> size = 10, bool dir = false) {
  return protocol::HitEntry{name, "/home/u/" + name, size, 1700000000, dir};
}

TEST(Layout, ColumnsFitTheWindowFromTheRightAndTheNameKeepsItsMinimum) {
  struct Case {
    float width;
    std::array<float, 3> wanted;
    std::array<float, 4> widths;
  } cases[] = {
      // 600 wide: avail 520; the path gives up 120 and the name is 84.
      {600, {96, 160, 300}, {84, 96, 160, 180}},
      // So narrow that all three are at their minima: the name stays 84 and
      // the path runs past the edge.
      {300, {96, 160, 300}, {84, 60, 110, 120}},
      {1200, {96, 160, 300}, {564, 96, 160, 300}},
      // Wanted widths below the minima are raised.
      {1200, {10, 10, 10}, {830, 60, 110, 120}},
      // The date gives up width only once the path is at its minimum.
      {500, {96, 160, 300}, {84, 96, 120, 120}},
  };
  for (const auto& c : cases) {
    ColumnLayout l = column_layout(c.width, c.wanted);
    EXPECT_EQ(l.width, c.widths) << c.width;
    EXPECT_EQ(l.offset[0], 16);
    EXPECT_EQ(l.offset[1], 16 + l.width[0] + 16);
    EXPECT_EQ(l.offset[3], l.offset[2] + l.width[2] + 16);
  }
}

TEST(Layout, DraggingABoundaryMovesOnlyItsTwoNeighbours) {
  struct Case {
    ColBoundary b;
    std::array<float, 3> start;
    float delta;
    std::array<float, 3> want;
  } cases[] = {
      {ColBoundary::SizeMtime, {96, 160, 300}, 100, {146, 110, 300}},  // the date stops at 110
      {ColBoundary::SizeMtime, {96, 160, 300}, -100, {60, 196, 300}},  // the size stops at 60
      {ColBoundary::MtimePath, {96, 160, 300}, 40, {96, 200, 260}},
      {ColBoundary::MtimePath, {96, 160, 300}, 500, {96, 340, 120}},
      {ColBoundary::NameSize, {96, 160, 300}, 30, {66, 160, 300}},    // right: the size shrinks
      {ColBoundary::NameSize, {96, 160, 300}, -1000, {356, 160, 300}},  // up to avail − 84 − date − path
      {ColBoundary::NameSize, {96, 160, 300}, 100, {60, 160, 300}},
      {ColBoundary::SizeMtime, {10, 10, 10}, 0, {60, 110, 120}},  // start widths raised to their minima
  };
  for (const auto& c : cases)
    EXPECT_EQ(drag_widths(c.b, c.start, c.delta, 900), c.want) << debug_name(c.b) << " " << c.delta;
  // A table too narrow for all the minima keeps the size at its own.
  EXPECT_EQ(drag_widths(ColBoundary::NameSize, {60, 110, 120}, -500, 100)[0], 60);
}

TEST(Cells, SizeTexts) {
  struct Case {
    std::optional<uint64_t> size;
    bool dir;
    std::string text;
  } cases[] = {
      {1023, false, "1023 B"}, {1024, false, "1 KB"},       {1536, false, "1.5 KB"},
      {2048, false, "2 KB"},   {1310720, false, "1.3 MB"},  {uint64_t(1) << 30, false, "1 GB"},
      {0, false, "0 B"},       {std::nullopt, false, ""},   {4096, true, "—"},
      {std::nullopt, true, "—"}, {(uint64_t(1) << 20) - 1, false, "1024 KB"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_text(hit("x", c.size, c.dir)), c.text) << c.size.value_or(0);
}

TEST(Cells, HomeIsAbbreviatedOnlyAtAFolderBoundary) {
  struct Case {
    std::string path;
    std::optional<std::string> home;
    std::string text;
  } cases[] = {
      {"/Users/ann", "/Users/ann/", "~"},
      {"/Users/ann/x", "/Users/ann/", "~/x"},
      {"/Users/annex", "/Users/ann/", "/Users/annex"},
      {"/Users/ann/x", "/Users/ann", "~/x"},
      {"/Users/ann/x", std::nullopt, "/Users/ann/x"},
      {"/x", "/", "/x"},  // a home of only slashes shortens nothing
      {"/etc/hosts", "/Users/ann", "/etc/hosts"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    if (c.home) h = *c.home;
    EXPECT_EQ(abbreviate_home(c.path, h), c.text) << c.path;
  }
}

TEST(Cells, MillisecondTexts) {
  struct Case {
    double ms;
    std::string text;
  } cases[] = {{12, "12"}, {12.3, "12.3"}, {3.25, "3.3"}, {0, "0"}, {0.04, "0"}, {9.96, "10"}};
  for (const auto& c : cases) EXPECT_EQ(ms_text(c.ms), c.text) << c.ms;
}

// Log lines written while alive.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/tvl-log-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    ::close(fd);
    auto sink = util::log::file_sink(path_);
    util::log::install({*sink});
  }
  ~LogCapture() {
    util::log::install({util::log::stderr_sink()});
    std::remove(path_.c_str());
  }
  size_t count(const std::string& needle) const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    size_t n = 0;
    for (size_t p = all.find(needle); p != std::string::npos; p = all.find(needle, p + 1)) n++;
    return n;
  }

 private:
  std::string path_;
};

TEST(Cells, DateTextsAndOneWarningPerUnconvertibleValue) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(mtime_text(std::nullopt), "");
  EXPECT_EQ(mtime_text(0), "—");
  EXPECT_EQ(mtime_text(1709629620), "2024-03-05 09:07");
  LogCapture log;
  // Above the largest time_t: a failure, never a wrapped-around date.
  uint64_t huge = uint64_t(1) << 63;
  // A year far beyond what the calendar conversion can hold.
  uint64_t far = uint64_t(1) << 62;
  for (int frame = 0; frame < 5; ++frame) {
    EXPECT_EQ(mtime_text(huge), "—");
    EXPECT_EQ(mtime_text(far), "—");
  }
  EXPECT_EQ(log.count("secs=9223372036854775808"), 1u);
  EXPECT_EQ(log.count("secs=4611686018427387904"), 1u);
  unsetenv("TZ");
  tzset();
}

TEST(StatusBar, SlotsNarrowInfoFirstThenNoteThenOutdatedNeverTheLink) {
  struct Case {
    std::array<float, 4> widths;
    float room;
    std::array<float, 4> shown;  // widths as placed
  } cases[] = {
      {{100, 80, 60, 50}, 1000, {100, 80, 60, 50}},
      // 338 needed, 300 there: the info gives up 38.
      {{100, 80, 60, 50}, 300, {62, 80, 60, 50}},
      // The info is gone (its gap stays counted), then the note.
      {{100, 80, 60, 50}, 200, {0, 80, 60, 12}},
      {{100, 80, 60, 50}, 100, {0, 0, 60, 0}},
      // Even the link alone is cut only by the row's end.
      {{100, 80, 60, 50}, 40, {0, 0, 40, 0}},
      {{100, 0, 0, 0}, 50, {50, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto slots = fit_slots(c.widths, 16, 16 + c.room);
    for (size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(slots[i].end - slots[i].x, c.shown[i]) << c.room << " slot " << i;
    float prev = -1;
    for (const auto& s : slots)
      if (s.shown()) {
        EXPECT_GE(s.x, prev);
        prev = s.end;
      }
  }
}

struct Texts : ::testing::Test {
  host::ContextPtr ctx = std::make_shared<host::Context>();
  ResultsState s{ctx, "/nonexistent"};
  void SetUp() override { i18n::set_current(i18n::Lang::ZhHans); }
};

TEST_F(Texts, InfoSlotTexts) {
  EXPECT_EQ(info_text(s), "");
  s.status_seen = true;
  EXPECT_EQ(info_text(s), "引擎未运行");
  s.engine_status = EngineStatus{"ready", 0, {}, 0};
  EXPECT_EQ(info_text(s), "就绪");
  s.query = "abc";
  s.total = 1200;
  s.hits.resize(1000);
  s.elapsed_ms = 3.25;
  s.stat_ms = 0;
  EXPECT_EQ(info_text(s), "1200 项 · 匹配 3.3 ms · 读取 0 ms · 展示前 1000 条 · 就绪");
  s.total = 0;
  s.hits.clear();
  s.in_flight = true;
  s.engine_status = EngineStatus{"building", 52000, {}, 0};
  EXPECT_EQ(info_text(s), "0 项 · 排序中… · 索引构建中(52000 条)");
  s.in_flight = false;
  s.engine_status = EngineStatus{"offline", 0, {}, 0};
  EXPECT_EQ(info_text(s), "0 项 · 离线索引 · 生成于 —");
  s.engine_status = EngineStatus{"hibernating", 0, {}, 0};
  EXPECT_EQ(info_text(s), "0 项 · hibernating");
  s.engine_status.reset();
  s.session.status = session::SessionStatus::of(session::SessionStatus::Kind::NoEngine);
  EXPECT_EQ(info_text(s), "0 项 · 引擎启动中");
  i18n::set_current(i18n::Lang::En);
  EXPECT_EQ(info_text(s), "0 items · Engine starting");
  i18n::set_current(i18n::Lang::ZhHans);
}

// ---- frames without a window ----

struct Window : ::testing::Test {
  host::Headless h{800, 600};
  std::unique_ptr<ResultsState> s;
  std::vector<session::Dispatch> sent;

  void SetUp() override {
    i18n::set_current(i18n::Lang::En);
    s = std::make_unique<ResultsState>(h.ctx_ptr(), "/nonexistent");
    s->dispatcher = [this](session::Dispatch d) { sent.push_back(d); };
    s->status_fetcher = [] {};
    s->restarter = [] {};
    s->home = [] { return std::optional<std::string>("/home/u"); };
  }
  void TearDown() override { i18n::set_current(i18n::Lang::ZhHans); }
  void frame() {
    h.frame([&](host::Frame& f) { s->draw(h.ctx(), f); });
  }
  void rows(size_t n) {
    s->query = "abc";
    for (size_t i = 0; i < n; ++i) s->hits.push_back(hit("row-" + std::to_string(i) + ".txt"));
    s->total = uint32_t(n);
  }
  // The frames the host would run next: one for each repaint the window
  // asked for, until it asks for none.
  void settle() {
    for (int i = 0; i < 10; ++i) {
      auto due = h.ctx().take_due(host::Clock::now());
      if (std::find(due.begin(), due.end(), host::kRoot) == due.end()) return;
      frame();
    }
    ADD_FAILURE() << "the window keeps asking for frames";
  }
  void type_into_field(const std::string& text) {
    h.type(text);
    frame();
    settle();
  }
  void click(float x, float y) {
    h.mouse(x, y, false);
    frame();
    h.mouse(x, y, true);
    frame();
    h.mouse(x, y, false);
    frame();
  }
};

// What the last frame's triangles cover, in window areas (overlaps count
// twice, as a renderer shades them twice).
double shaded_windows(host::Headless& h, float w, float hgt) {
  ImGui::SetCurrentContext(h.imgui());
  ImDrawData* dd = ImGui::GetDrawData();
  double area = 0;
  for (int l = 0; dd && l < dd->CmdListsCount; ++l) {
    const ImDrawList* cl = dd->CmdLists[l];
    for (int i = 0; i + 2 < cl->IdxBuffer.Size; i += 3) {
      ImVec2 a = cl->VtxBuffer[cl->IdxBuffer[i]].pos, b = cl->VtxBuffer[cl->IdxBuffer[i + 1]].pos,
             c = cl->VtxBuffer[cl->IdxBuffer[i + 2]].pos;
      area += std::abs((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y)) / 2;
    }
  }
  return area / (double(w) * hgt);
}

TEST_F(Window, WithoutACompositorTheClearColourIsTheFillAndNoneIsPaintedOverIt) {
  rows(1000);
  s->opaque = true;
  frame();
  frame();
  EXPECT_LT(shaded_windows(h, 800, 600), 0.5);
  // With one the window paints its rounded fill over a transparent clear.
  s->opaque = false;
  frame();
  EXPECT_GT(shaded_windows(h, 800, 600), 0.95);
}

TEST_F(Window, OnlyTheRowsInViewAreBuilt) {
  rows(1000);
  frame();
  frame();
  // 600 high less the title bar, search band, header and status row.
  size_t visible = size_t((600 - 32 - 53 - 33 - 29) / 30) + 2;
  EXPECT_GT(s->rows_built, 10u);
  EXPECT_LE(s->rows_built, visible);
  EXPECT_TRUE(h.drew_text("row-0.txt"));
  EXPECT_FALSE(h.drew_text("row-500.txt"));
  // Home-relative paths and the size and date cells.
  EXPECT_TRUE(h.drew_text("~/row-0.txt"));
  EXPECT_TRUE(h.drew_text("10 B"));
  s->scroll_to = 500;
  frame();
  frame();
  EXPECT_LE(s->rows_built, visible);
  EXPECT_TRUE(h.drew_text("row-500.txt"));
  EXPECT_FALSE(h.drew_text("row-0.txt"));
  // The row is brought to the middle of the view.
  float view = 600 - 32 - 53 - 33 - 29;
  EXPECT_NEAR(s->last_scroll, 500 * 30 - (view - 30) / 2, 1);
}

TEST_F(Window, ClickingTheNameHeaderSortsAndTheChevronFollows) {
  rows(3);
  frame();
  float header_y = 32 + 53 + 16;
  click(40, header_y);
  EXPECT_EQ(s->sort_key, SortKey::Name);
  EXPECT_TRUE(s->ascending);
  click(40, header_y);
  EXPECT_FALSE(s->ascending);
  click(40, header_y);
  EXPECT_EQ(s->sort_key, SortKey::Relevance);
}

TEST_F(Window, DraggingTheSizeDateBoundaryResizesBothColumns) {
  rows(3);
  frame();
  ColumnLayout l = column_layout(800, s->col_widths);
  float bx = l.offset[1] + l.width[1] + 8, y = 32 + 53 + 16;
  h.mouse(bx, y, false);
  frame();
  h.mouse(bx, y, true);
  frame();
  EXPECT_EQ(s->dragging, ColBoundary::SizeMtime);
  h.mouse(bx + 30, y, true);
  frame();
  h.mouse(bx + 30, y, false);
  frame();
  EXPECT_FALSE(s->dragging);
  EXPECT_FLOAT_EQ(s->col_widths[0], 126);
  EXPECT_FLOAT_EQ(s->col_widths[1], 130);
  EXPECT_FLOAT_EQ(s->col_widths[2], 300);
  // The header did not take the press for a click.
  EXPECT_EQ(s->sort_key, SortKey::Relevance);
}

TEST_F(Window, TheGapsPanelListsTwentyAndCountsTheRest) {
  EngineStatus e{"ready", 10, {}, 0};
  for (int i = 0; i < 25; ++i) e.gaps.push_back(protocol::Gap{"/locked/" + std::to_string(i), "Permission denied"});
  s->engine_status = e;
  frame();
  EXPECT_TRUE(h.drew_text("25 folders not indexed"));
  EXPECT_FALSE(h.drew_text("… 5 more"));
  // The badge sits 16 from the right edge of the status row.
  float bw = host::measure_text(11, "25 folders not indexed").first + 38;
  click(800 - 16 - bw / 2, 600 - 14);
  EXPECT_TRUE(s->gaps_open);
  frame();
  EXPECT_TRUE(h.drew_text("Permission Gaps (25 folders not indexed):"));
  EXPECT_TRUE(h.drew_text("/locked/0"));
  EXPECT_TRUE(h.drew_text("(Permission denied)"));
  EXPECT_TRUE(h.drew_text("… 5 more"));
  EXPECT_FALSE(h.drew_text("/locked/20"));
}

// Out of watches, the daemon lists a few of the folders it cannot follow
// (their names indexed) beside the folders it may not read: the panel and
// the badge keep the two apart, each with its whole count.
TEST_F(Window, TheGapsPanelKeepsFoldersNotFollowedApartFromThoseNotIndexed) {
  EngineStatus e{"ready", 10, {}, 0};
  e.gaps.push_back(protocol::Gap{"/locked/a", "Permission denied"});
  e.gaps.push_back(protocol::Gap{"/locked/b", "Permission denied"});
  const std::string reason = "inotify 监视数已达上限,31 个目录的变化未跟踪";
  for (int i = 0; i < 20; ++i) e.gaps.push_back(protocol::Gap{"/many/f" + std::to_string(i), reason, true});
  e.unfollowed_count = 31;
  s->engine_status = e;
  s->gaps_open = true;
  frame();
  EXPECT_TRUE(h.drew_text("2 folders not indexed · 31 folders' changes not tracked"));
  EXPECT_TRUE(h.drew_text("Permission Gaps (2 folders not indexed):"));
  EXPECT_TRUE(h.drew_text("Changes Not Tracked (31 folders, indexed):"));
  EXPECT_TRUE(h.drew_text("/locked/b"));
  EXPECT_TRUE(h.drew_text("/many/f0"));
  EXPECT_TRUE(h.drew_text("… 11 more"));
  EXPECT_FALSE(h.drew_text("22 folders not indexed"));

  // Only folders not followed: no permission gaps said, in either language.
  i18n::set_current(i18n::Lang::ZhHans);
  e.gaps.erase(e.gaps.begin(), e.gaps.begin() + 2);
  s->engine_status = e;
  frame();
  EXPECT_TRUE(h.drew_text("31 个目录变化未跟踪"));
  EXPECT_TRUE(h.drew_text("变化未跟踪(31 个目录,已收录):"));
  EXPECT_TRUE(h.drew_text("… 其余 11 个"));
  EXPECT_FALSE(h.drew_text("权限缺口"));
  EXPECT_FALSE(h.drew_text("未收录"));
  i18n::set_current(i18n::Lang::En);
}

// The daemon gives a folder it may not read with the system's own words;
// the panel gives them in the display language, and the daemon's own
// texts as they are.
TEST_F(Window, TheGapsPanelGivesSystemErrorsInTheDisplayLanguage) {
  i18n::set_current(i18n::Lang::ZhHans);
  EngineStatus e{"ready", 10, {}, 0};
  e.gaps.push_back(protocol::Gap{"/locked/a", "Permission denied (os error 13)"});
  e.gaps.push_back(protocol::Gap{"/gone", "扫描根不存在或不可读,请检查路径(如主目录是否被重命名)"});
  s->engine_status = e;
  s->gaps_open = true;
  frame();
  EXPECT_TRUE(h.drew_text("(没有访问权限)"));
  EXPECT_FALSE(h.drew_text("Permission denied"));
  EXPECT_TRUE(h.drew_text("(扫描根不存在或不可读,请检查路径(如主目录是否被重命名))"));
  i18n::set_current(i18n::Lang::En);
  frame();
  EXPECT_TRUE(h.drew_text("(Permission denied)"));
}

TEST_F(Window, ANarrowStatusRowKeepsTheRestartLinkWhole) {
  h.set_info(host::ViewportInfo{.inner_rect = host::Rect{0, 0, 800, 600}, .focused = true, .visible = true});
  rows(5);
  s->total = 1200;
  s->elapsed_ms = 3.25;
  s->engine_status = EngineStatus{"ready", 10, {}, 0};
  s->sort_unapplied = true;
  s->note = StatusNote::message("A rather long note about what went wrong just now");
  frame();
  EXPECT_TRUE(h.drew_text("Restart Engine"));
  EXPECT_TRUE(h.drew_text("Engine is outdated; sorting is unavailable"));
  EXPECT_TRUE(h.drew_text("A rather long note"));
  // The same state in a window a third as wide.
  host::Headless narrow{300, 600};
  auto n = std::make_unique<ResultsState>(narrow.ctx_ptr(), "/nonexistent");
  n->status_fetcher = [] {};
  n->query = s->query;
  n->hits = s->hits;
  n->total = s->total;
  n->engine_status = s->engine_status;
  n->sort_unapplied = true;
  n->note = s->note;
  narrow.frame([&](host::Frame& f) { n->draw(narrow.ctx(), f); });
  EXPECT_TRUE(narrow.drew_text("Restart Engine"));
  EXPECT_FALSE(narrow.drew_text("1200 items"));  // the info went first
  EXPECT_FALSE(narrow.drew_text("A rather long note about what went wrong just now"));
}

// A failed restart's note lists the places searched, one a line: the row
// gives it one line and all the room there is, and the pointer over a note
// the row cuts shows it whole.
TEST_F(Window, AFailedRestartsNoteShowsThePlacesSearched) {
  h.set_info(host::ViewportInfo{.inner_rect = host::Rect{0, 0, 800, 600}, .focused = true, .visible = true});
  const std::string note =
      "Failed to restart the engine: Could not find the tovalo engine. Searched:\n/opt/tv/bin/tovalo\n"
      "/usr/bin/tovalo\nPlace tovalo next to the app or add it to PATH, then try again.";
  s->note = StatusNote::message(note);
  s->note_error = true;
  frame();
  EXPECT_TRUE(h.drew_text("Searched: /opt/tv/bin/tovalo · /usr/bin/tovalo ·"));
  // No text of the row is laid out past a first line.
  for (const auto& t : h.texts()) EXPECT_EQ(t.find('\n'), std::string::npos) << t;
  // Longer than the row: cut at its end, and whole under the pointer.
  EXPECT_FALSE(h.drew_text("then try again."));
  h.mouse(100, 600 - 14, false);
  frame();
  frame();
  EXPECT_TRUE(h.drew_text(note));
}

TEST_F(Window, EmptyStatesFollowTheSearch) {
  frame();
  EXPECT_TRUE(h.drew_text("Type to search"));
  EXPECT_TRUE(h.drew_text("Search files…"));
  s->query = "zzz";
  s->session.status = session::SessionStatus::of(session::SessionStatus::Kind::Warming);
  frame();
  EXPECT_TRUE(h.drew_text("Building index"));
  EXPECT_TRUE(h.drew_text("Some results may be temporarily unavailable"));
  s->session.status = session::SessionStatus::of(session::SessionStatus::Kind::Done);
  frame();
  EXPECT_TRUE(h.drew_text("No matches"));
}

// Text that reached the field while a composition was under way is
// searched once the composition ends, also when the frame that ends it
// changes nothing.
TEST_F(Window, TextTypedWhileAnInputMethodComposedIsSearchedOnceItEnds) {
  using host::ImeEvent;
  s->prepare_open();
  frame();
  settle();
  type_into_field("holi");
  h.ime({ImeEvent::Kind::Composing, true});
  frame();
  type_into_field("day_1");
  EXPECT_EQ(s->query, "holiday_1");
  h.ime({ImeEvent::Kind::Composing, false});
  frame();
  frame();
  s->tick(host::Clock::now() + 100ms);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().text, "holiday_1");
}

// ---- the search field's caret and the keyboard's way back to it ----

// Each case on a window of its own: the field keeps its editing state
// between frames.
struct Handover : Window, ::testing::WithParamInterface<std::string> {};

TEST_P(Handover, TheHandedOverTextKeepsTheCaretAfterIt) {
  // The field as start-up leaves it (active, empty) or as a search left it.
  frame();
  if (!GetParam().empty()) type_into_field(GetParam());
  s->set_query("report");
  s->prepare_open();
  frame();
  settle();
  type_into_field(" 1");
  EXPECT_EQ(s->query, "report 1");
}
INSTANTIATE_TEST_SUITE_P(Field, Handover, ::testing::Values("", "xy"));

struct CtrlF : Window, ::testing::WithParamInterface<bool> {};

TEST_P(CtrlF, SelectsTheWholeTextWhetherOrNotTheFieldHasFocus) {
  const bool in_table = GetParam();
  frame();
  type_into_field("abc");
  ASSERT_EQ(s->query, "abc");
  if (in_table) {
    s->hits.push_back(hit("abc.txt"));
    h.press(host::Key::Down, 264);
    frame();
    settle();
    ASSERT_TRUE(s->list_focus);
    ASSERT_FALSE(s->search_focused);
  }
  h.press(host::Key::F, 70, {.ctrl = true});
  frame();
  settle();
  EXPECT_TRUE(s->search_focused);
  // What is typed now replaces the whole text.
  type_into_field("z");
  EXPECT_EQ(s->query, "z");
}
INSTANTIATE_TEST_SUITE_P(Field, CtrlF, ::testing::Bool());

struct BackToField {
  host::Key key;
  int native;
  bool typed_with_release;  // else in the frame after it
};
struct KeyboardReturn : Window, ::testing::WithParamInterface<BackToField> {};

TEST_P(KeyboardReturn, TheFirstCharacterTypedAsTheKeyboardReturnsToTheFieldIsKept) {
  const BackToField& c = GetParam();
  frame();
  type_into_field("abc");
  ASSERT_EQ(s->query, "abc");
  s->hits.push_back(hit("abc.txt"));
  h.press(host::Key::Down, 264);
  frame();
  settle();
  ASSERT_TRUE(s->list_focus);
  h.press(c.key, c.native);  // Escape in the table, Up on its first row
  frame();
  settle();
  h.release(c.key, c.native);
  if (c.typed_with_release) h.type("x");
  frame();
  if (!c.typed_with_release) h.type("x");
  frame();
  settle();
  EXPECT_EQ(s->query, "abcx");
  EXPECT_TRUE(s->search_focused);
  // Nothing is handed over twice.
  type_into_field("y");
  EXPECT_EQ(s->query, "abcxy");
}
INSTANTIATE_TEST_SUITE_P(Field, KeyboardReturn,
                         ::testing::Values(BackToField{host::Key::Escape, 256, true},
                                           BackToField{host::Key::Escape, 256, false},
                                           BackToField{host::Key::Up, 265, true},
                                           BackToField{host::Key::Up, 265, false}));

TEST_F(Window, AStoppedEngineIsShownWithTheOfferToStartIt) {
  int restarts = 0;
  s->restarter = [&] { restarts++; };
  rows(2);
  s->engine_status = EngineStatus{"offline", 2, {}, 0};
  s->session.status = session::SessionStatus::of(session::SessionStatus::Kind::Offline);
  frame();
  EXPECT_TRUE(h.drew_text("Offline index"));
  EXPECT_TRUE(h.drew_text("Engine not running"));
  EXPECT_TRUE(h.drew_text("Restart Engine"));
  EXPECT_FALSE(h.drew_text("Engine is outdated"));
  // The link where the window drew it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s->status_logged, m, std::regex(R"(\[链接 x=(\d+)\.\.(\d+)\])"))) << s->status_logged;
  click(float(std::stoi(m[1]) + std::stoi(m[2])) / 2, 600 - 14);
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(s->restart_in_flight);
  frame();
  EXPECT_TRUE(h.drew_text("Restarting…"));
  // A running engine: no offer.
  s->restart_in_flight = false;
  s->engine_status = EngineStatus{"ready", 2, {}, 0};
  frame();
  EXPECT_FALSE(h.drew_text("Restart Engine"));
  EXPECT_FALSE(h.drew_text("Engine not running"));
}

TEST_F(Window, ASortTheIndexFileDidNotApplyIsSaid) {
  rows(2);
  s->sort_key = SortKey::Size;
  s->engine_status = EngineStatus{"offline", 2, {}, 0};
  s->session.status = session::SessionStatus::of(session::SessionStatus::Kind::Offline);
  s->sort_offline = true;
  frame();
  EXPECT_TRUE(h.drew_text("Engine not running; sorting is unavailable")) << s->status_logged;
  EXPECT_TRUE(h.drew_text("Restart Engine"));
  EXPECT_FALSE(h.drew_text("Engine is outdated"));
  // Without a sort asked for, only that the engine is not running.
  s->sort_offline = false;
  frame();
  EXPECT_FALSE(h.drew_text("sorting is unavailable"));
  EXPECT_TRUE(h.drew_text("Engine not running"));
}

TEST_F(Window, ComingBackToTheWindowAsksForTheEngineStatusAgain) {
  frame();
  s->status_due = false;
  h.set_info(host::ViewportInfo{.inner_rect = host::Rect{0, 0, 800, 600}, .focused = false, .visible = true});
  frame();
  EXPECT_FALSE(s->status_due);
  h.set_info(host::ViewportInfo{.inner_rect = host::Rect{0, 0, 800, 600}, .focused = true, .visible = true});
  frame();
  EXPECT_TRUE(s->status_due);
  s->status_due = false;
  frame();
  EXPECT_FALSE(s->status_due);
}

TEST_F(Window, ARefusedSearchShowsTheDaemonsReasonInTheEmptyTable) {
  s->query = "a";
  s->session.status = session::SessionStatus{session::SessionStatus::Kind::Error, "limit"};
  frame();
  EXPECT_TRUE(h.drew_text("Search failed"));
  EXPECT_TRUE(h.drew_text("Try again or check the engine status"));
  s->refusal = "查询耗时超过 800 ms 上限,已中止;请用更具体的词";
  frame();
  EXPECT_TRUE(h.drew_text("Search failed"));
  EXPECT_TRUE(h.drew_text("请用更具体的词"));
  EXPECT_FALSE(h.drew_text("Try again or check the engine status"));
}

TEST_F(Window, TheGearsTooltipSitsInsideTheWindowAndGoesWithTheClick) {
  frame();
  h.mouse(800 - 34, 16, false);
  frame();
  ASSERT_TRUE(s->gear_tooltip);
  auto [l, t, r, b] = *s->gear_tooltip;
  EXPECT_TRUE(h.drew_text("Settings"));
  EXPECT_GE(l, 8);
  EXPECT_LE(r, 800 - 8);
  EXPECT_GT(t, 30);  // below the gear
  // Room around the text.
  auto [tw, th] = host::measure_text(12, "Settings");
  EXPECT_GE(r - l, tw + 16);
  EXPECT_GE(b - t, th + 10);
  // Pressed, and on the click's frame: gone.
  h.mouse(800 - 34, 16, true);
  frame();
  EXPECT_FALSE(s->gear_tooltip);
  h.mouse(800 - 34, 16, false);
  frame();
  EXPECT_TRUE(s->open_settings_requested);
  EXPECT_FALSE(s->gear_tooltip);
  EXPECT_FALSE(h.drew_text("Settings"));
  // The settings window has the keyboard now: none while this one is not
  // focused, though the pointer is still over the gear.
  s->open_settings_requested = false;
  h.set_info(host::ViewportInfo{.inner_rect = host::Rect{0, 0, 800, 600}, .focused = false, .visible = true});
  frame();
  EXPECT_FALSE(s->gear_tooltip);
}

TEST_F(Window, TheGearAsksForTheSettingsWindow) {
  frame();
  click(800 - 34, 16);
  EXPECT_TRUE(s->open_settings_requested);
}

TEST_F(Window, TheCloseButtonAsksTheWindowToClose) {
  frame();
  click(20, 16);
  auto cmds = h.ctx().take_commands(host::kRoot);
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.back().kind, host::Command::Kind::RequestClose);
}

}  // namespace
}  // namespace tovalo_app::ui::results
