#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/i18n/i18n.h"
#include "app/ui/quicklook.h"
#include "app/ui/results/results.h"
#include "testing/temp_dir.h"

namespace tovalo_app::ui::results {
namespace {

using host::Key;
using host::KeyEvent;
using host::Mods;

KeyEvent press(Key k, Mods m = {}, bool repeat = false) { return KeyEvent{k, -1, m, true, repeat, 0}; }
KeyEvent release(Key k, Mods m = {}) { return KeyEvent{k, -1, m, false, false, 0}; }

struct KeysTest : ::testing::Test {
  tvltest::TempDir dir{"keys"};
  ResultsState s{std::make_shared<host::Context>(), "/nonexistent"};
  std::vector<std::vector<std::string>> copied_files;
  std::vector<std::string> clip;
  std::vector<std::string> opened;
  std::vector<std::optional<int64_t>> menu_answers;

  void SetUp() override {
    i18n::set_current(i18n::Lang::En);
    for (auto n : {"a.txt", "b.txt", "c.txt"}) {
      std::ofstream(dir.file(n)) << "x";
      protocol::HitEntry h;
      h.name = n;
      h.path = dir.file(n);
      s.hits.push_back(h);
    }
    s.file_copier = [this](const std::vector<std::string>& p) {
      copied_files.push_back(p);
      return util::Status{};
    };
    s.runner.copy_text = [this](std::string t) {
      clip.push_back(std::move(t));
      return util::Status{};
    };
    s.runner.open = [this](const std::string& p) {
      opened.push_back(p);
      return util::Status{};
    };
    s.runner.reveal = [](std::vector<std::string>) {};
  }
  void TearDown() override { i18n::set_current(i18n::Lang::ZhHans); }

  // One frame of keys, with Ctrl held or not.
  host::Frame frame(std::vector<KeyEvent> keys, bool ctrl_held = false) {
    host::Frame f(host::kRoot, {}, std::move(keys), 0);
    f.set_held(Mods{.ctrl = ctrl_held});
    return f;
  }
  void keys(std::vector<KeyEvent> k, bool ctrl_held = false) {
    auto f = frame(std::move(k), ctrl_held);
    s.handle_keys(f);
  }
};

TEST_F(KeysTest, DownFromTheFieldReachesTheFirstRowAndUpOnItGoesBackOnRelease) {
  s.search_focused = true;
  keys({press(Key::Down)});
  EXPECT_EQ(s.selection, (std::set<size_t>{0}));
  EXPECT_EQ(s.anchor, 0u);
  EXPECT_TRUE(s.list_focus);
  EXPECT_TRUE(s.surrender_focus);
  EXPECT_EQ(s.scroll_to, 0u);
  s.search_focused = false;  // the field let go
  s.want_focus = false;
  keys({press(Key::Up)});
  EXPECT_EQ(s.release_key, Key::Up);
  EXPECT_EQ(s.selection, (std::set<size_t>{0}));  // unchanged
  EXPECT_FALSE(s.want_focus);
  keys({release(Key::Up)});
  EXPECT_TRUE(s.want_focus);
  EXPECT_FALSE(s.list_focus);
  EXPECT_EQ(s.release_key, std::nullopt);
}

TEST_F(KeysTest, ArrowsInTheTableAndCtrlA) {
  s.list_focus = true;
  keys({press(Key::Up)});  // nothing selected: the last row
  EXPECT_EQ(s.selection, (std::set<size_t>{2}));
  keys({press(Key::Down)});  // the last row stays
  EXPECT_EQ(s.selection, (std::set<size_t>{2}));
  keys({press(Key::Up)});
  EXPECT_EQ(s.selection, (std::set<size_t>{1}));
  keys({press(Key::A, {.ctrl = true})});
  EXPECT_EQ(s.selection, (std::set<size_t>{0, 1, 2}));
  // Not while typing in the field: the field's own select-all.
  s.selection.clear();
  s.search_focused = true;
  s.list_focus = false;
  auto f = frame({press(Key::A, {.ctrl = true})});
  s.handle_keys(f);
  EXPECT_TRUE(s.selection.empty());
  EXPECT_EQ(f.keys().size(), 1u);
}

TEST_F(KeysTest, EscapeInTheTableReturnsOnReleaseAndInTheFieldIsSwallowed) {
  s.list_focus = true;
  s.selection = {1};
  keys({press(Key::Escape)});
  EXPECT_EQ(s.release_key, Key::Escape);
  keys({release(Key::Escape)});
  EXPECT_TRUE(s.want_focus);
  EXPECT_FALSE(s.list_focus);
  s.search_focused = true;
  auto f = frame({press(Key::Escape)});
  s.handle_keys(f);
  EXPECT_FALSE(f.pressed(Key::Escape));  // the field never sees it
}

TEST_F(KeysTest, AComposingInputMethodKeepsTheTableKeysUntilItEnds) {
  using host::ImeEvent;
  s.list_focus = true;
  s.selection = {1};
  s.anchor = 1;
  auto start = frame({});
  start.set_ime({{ImeEvent::Kind::Composing, true}});
  s.track_ime(start);
  EXPECT_TRUE(s.composing);
  EXPECT_TRUE(s.ime_event);
  // A later frame: the composition still holds, no input-method event.
  auto f = frame({press(Key::Down), press(Key::Escape), press(Key::Space)});
  s.track_ime(f);
  EXPECT_TRUE(s.composing);
  EXPECT_FALSE(s.ime_event);
  s.handle_keys(f);
  EXPECT_EQ(s.selection, (std::set<size_t>{1}));
  EXPECT_FALSE(s.release_key);
  EXPECT_EQ(f.keys().size(), 3u);  // left to the composition
  // Committed: the next frame's keys are the table's again.
  auto done = frame({});
  done.set_ime({{ImeEvent::Kind::Commit, false}});
  s.track_ime(done);
  EXPECT_FALSE(s.composing);
  auto after = frame({press(Key::Down)});
  s.track_ime(after);
  s.handle_keys(after);
  EXPECT_EQ(s.selection, (std::set<size_t>{2}));
}

TEST_F(KeysTest, HoldingCtrlCCopiesOnceAndAgainAfterCIsReleased) {
  s.list_focus = true;
  s.selection = {0, 2};
  Mods ctrl{.ctrl = true};
  keys({press(Key::C, ctrl)}, true);
  ASSERT_EQ(copied_files.size(), 1u);
  EXPECT_EQ(copied_files[0], (std::vector<std::string>{s.hits[0].path, s.hits[2].path}));
  keys({press(Key::C, ctrl, true)}, true);  // the key repeats
  keys({press(Key::C, ctrl)}, true);        // a second press event while held
  EXPECT_EQ(copied_files.size(), 1u);
  keys({release(Key::C), press(Key::C, ctrl)}, true);  // let go and pressed again
  EXPECT_EQ(copied_files.size(), 2u);
  // With Shift: the paths as text, even for a file that has gone.
  std::filesystem::remove(s.hits[2].path);
  keys({}, false);
  keys({press(Key::C, {.ctrl = true, .shift = true})}, true);
  ASSERT_EQ(clip.size(), 1u);
  EXPECT_EQ(clip[0], s.hits[0].path + "\n" + s.hits[2].path);
  // Without: nothing copied, and a note naming the one that has gone.
  keys({}, false);
  keys({press(Key::C, ctrl)}, true);
  EXPECT_EQ(copied_files.size(), 2u);
  ASSERT_TRUE(s.note);
  EXPECT_EQ(s.note->shown(), "File not found; the index may be out of date: c.txt");
  EXPECT_TRUE(s.note_error);
}

TEST_F(KeysTest, CopyKeysAreTakenEvenWhenNothingFiresButNotWhenNotEligible) {
  s.list_focus = true;
  s.selection = {0};
  s.copy_latch = true;
  auto f = frame({press(Key::C, {.ctrl = true}), press(Key::Space, {}, true)}, true);
  s.handle_keys(f);
  EXPECT_FALSE(f.pressed(Key::C, {.ctrl = true}));
  EXPECT_FALSE(f.pressed(Key::Space));
  EXPECT_TRUE(copied_files.empty());
  s.selection.clear();
  auto g = frame({press(Key::C, {.ctrl = true})}, true);
  s.handle_keys(g);
  EXPECT_TRUE(g.pressed(Key::C, {.ctrl = true}));
  EXPECT_FALSE(s.copy_latch);
}

TEST_F(KeysTest, ClicksFollowTheSelectionRules) {
  s.row_click(1, false, false);
  s.row_click(2, false, true);
  EXPECT_EQ(s.selection, (std::set<size_t>{1, 2}));
  s.row_click(0, true, false);
  EXPECT_EQ(s.selection, (std::set<size_t>{0, 1, 2}));
  EXPECT_EQ(s.anchor, 2u);
  EXPECT_TRUE(s.list_focus);
}

TEST_F(KeysTest, TheMenuActsOnTheRightRowsAndReportsFailures) {
  std::vector<std::pair<float, float>> shown_at;
  std::optional<int64_t> answer = 3;
  s.menu_popup = [&](const std::vector<platform::mac::MenuEntry>& e, float x, float y) {
    EXPECT_EQ(e.size(), 7u);
    shown_at.emplace_back(x, y);
    return answer;
  };
  host::Context ctx;
  s.selection = {0, 1};
  s.menu_row(ctx, 2, 40, 50);  // an unselected row: it alone
  EXPECT_EQ(s.selection, (std::set<size_t>{2}));
  ASSERT_EQ(clip.size(), 1u);
  EXPECT_EQ(clip[0], s.hits[2].path);
  s.selection = {0, 1};
  answer = 1;
  s.menu_row(ctx, 1, 40, 50);  // a selected row: the whole selection
  EXPECT_EQ(opened, (std::vector<std::string>{s.hits[0].path, s.hits[1].path}));
  answer = 5;
  s.menu_row(ctx, 0, 1, 2);
  ASSERT_EQ(copied_files.size(), 1u);
  EXPECT_EQ(copied_files[0].size(), 2u);
  answer = std::nullopt;  // dismissed
  s.menu_row(ctx, 0, 1, 2);
  answer = 42;  // not ours
  s.menu_row(ctx, 0, 1, 2);
  EXPECT_FALSE(s.note);
  std::filesystem::remove(s.hits[0].path);
  answer = 6;
  s.menu_row(ctx, 0, 1, 2);
  ASSERT_TRUE(s.note);
  EXPECT_EQ(s.note->shown(), "File not found; the index may be out of date: a.txt");
  EXPECT_EQ(shown_at.size(), 6u);
  EXPECT_EQ(shown_at[0], (std::pair<float, float>{40, 50}));
}

// Three rows selected and one of them moved away: Open, Preview, Copy File
// and Copy File Name, by the menu or by the keys, act on none of them and
// say which item is missing.
TEST_F(KeysTest, ASelectionWithAMissingItemIsNotActedOnInPart) {
  std::filesystem::remove(s.hits[1].path);
  const std::string why = "File not found; the index may be out of date: b.txt";
  host::Context ctx;
  for (int64_t tag : {1, 4, 5, 6}) {
    SCOPED_TRACE(tag);
    s.note.reset();
    s.menu_popup = [tag](const std::vector<platform::mac::MenuEntry>&, float, float) { return std::optional<int64_t>(tag); };
    s.selection = {0, 1, 2};
    s.menu_row(ctx, 0, 1, 2);
    ASSERT_TRUE(s.note);
    EXPECT_EQ(s.note->shown(), why);
    EXPECT_TRUE(s.note_error);
  }
  s.list_focus = true;
  s.selection = {0, 1, 2};
  s.note.reset();
  keys({press(Key::Space)});
  ASSERT_TRUE(s.note);
  EXPECT_EQ(s.note->shown(), why);
  EXPECT_FALSE(quicklook::visible());
  s.note.reset();
  keys({press(Key::C, {.ctrl = true})}, true);
  ASSERT_TRUE(s.note);
  EXPECT_EQ(s.note->shown(), why);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(copied_files.empty());
  EXPECT_TRUE(clip.empty());
  // Copying the paths needs no file.
  s.note.reset();
  keys({}, false);
  keys({press(Key::C, {.ctrl = true, .shift = true})}, true);
  EXPECT_FALSE(s.note);
  ASSERT_EQ(clip.size(), 1u);
}

// A name that is not valid UTF-8 reaches the window as text with U+FFFD in
// place of its bytes, and a link loop gives no metadata: either stops the
// action for the whole selection, and the note says what is true of it.
TEST_F(KeysTest, RowsTheAppCannotHandleStopTheActionAndAreNamed) {
  std::string bad = dir.file("bad-\xff.txt");
  std::ofstream(bad) << "x";
  std::filesystem::create_symlink(dir.file("loop"), dir.file("loop"));
  const std::string lossy = dir.file("bad-\xEF\xBF\xBD.txt");
  s.hits.insert(s.hits.begin() + 1, protocol::HitEntry{"bad-\xEF\xBF\xBD.txt", lossy, std::nullopt, std::nullopt, false});
  s.hits.push_back(protocol::HitEntry{"loop", dir.file("loop"), std::nullopt, std::nullopt, false});
  const std::string why = "The name is not valid UTF-8; the app cannot handle this item: bad-\xEF\xBF\xBD.txt";
  // a.txt, the bad name, b.txt, c.txt, the loop.
  s.list_focus = true;
  s.selection = {0, 1, 2, 4};
  keys({press(Key::C, {.ctrl = true})}, true);
  EXPECT_TRUE(copied_files.empty());
  ASSERT_TRUE(s.note);
  EXPECT_EQ(s.note->shown(), why);
  EXPECT_TRUE(s.note_error);
  // The loop: the existing text.
  s.note.reset();
  s.selection = {3, 4};
  keys({}, false);
  keys({press(Key::C, {.ctrl = true})}, true);
  EXPECT_TRUE(copied_files.empty());
  EXPECT_EQ(s.note->shown(), "File not found; the index may be out of date: loop");
  // The menu's Open, and opening the row itself.
  s.note.reset();
  s.menu_popup = [](const std::vector<platform::mac::MenuEntry>&, float, float) { return std::optional<int64_t>(1); };
  host::Context ctx;
  s.selection = {0, 1, 2};
  s.menu_row(ctx, 0, 1, 2);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(s.note->shown(), why);
  s.note.reset();
  s.opener = query::open_path;
  s.open_row(1);
  ASSERT_TRUE(s.note);
  EXPECT_EQ(s.note->shown(), "Failed to open: The name is not valid UTF-8; the app cannot handle this item");
  // Rows that are all there are acted on.
  s.selection = {0, 2, 3};
  s.menu_row(ctx, 0, 1, 2);
  EXPECT_EQ(opened, (std::vector<std::string>{s.hits[0].path, s.hits[2].path, s.hits[3].path}));
  // A file that has gone keeps its own text.
  EXPECT_EQ(menu_actions::unusable_reason(dir.file("gone.txt")), "File not found; the index may be out of date");
  EXPECT_EQ(menu_actions::unusable_reason(s.hits[0].path), std::nullopt);
}

TEST_F(KeysTest, OpeningARowThatHasGoneShowsTheNote) {
  s.opener = [](const std::string&, bool) { return query::OpenResult{query::OpenResult::Kind::Missing, {}}; };
  s.open_row(0);
  ASSERT_TRUE(s.note);
  EXPECT_EQ(s.note->shown(), "File not found; the index may be out of date");
  s.opener = [](const std::string&, bool) { return query::OpenResult{query::OpenResult::Kind::Failed, "boom"}; };
  s.open_row(1);
  EXPECT_EQ(s.note->shown(), "Failed to open: boom");
  s.open_row(99);  // past the end: nothing
}

}  // namespace
}  // namespace tovalo_app::ui::results
