#include "app/ui/settings/folder_browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "testing/app/test_support.h"
#include "app/ui/host/headless.h"
#include "app/ui/settings/settings_controls.h"
#include "app/ui/widgets/window_look.h"
#include "testing/temp_dir.h"

namespace tovalo_app::ui::settings {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Kind = platform::mac::PickOutcome::Kind;
using Outcome = std::optional<platform::mac::PickOutcome>;

TEST(ListSubfolders, FoldersAndLinksToThemSortedHiddenOnRequestBounded) {
  tvltest::TempDir dir("browser");
  for (const char* name : {"beta", "Alpha", "alpha2", "gamma", ".hidden", "caf\xE9"}) fs::create_directory(dir.file(name));
  std::ofstream(dir.file("file.txt")) << "x";
  fs::create_directory_symlink(dir.file("gamma"), dir.file("link"));
  fs::create_symlink(dir.file("file.txt"), dir.file("filelink"));
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));

  auto plain = list_subfolders(dir.path(), false);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->names, (std::vector<std::string>{"Alpha", "alpha2", "beta", "caf\xE9", "gamma", "link"}));
  EXPECT_EQ(plain->hidden, 1u);
  EXPECT_EQ(plain->more, 0u);

  auto all = list_subfolders(dir.path(), true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->names.front(), ".hidden");
  EXPECT_EQ(all->names.size(), 7u);

  auto bounded = list_subfolders(dir.path(), false, 2);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->names, (std::vector<std::string>{"Alpha", "alpha2"}));
  EXPECT_EQ(bounded->more, 4u);

  EXPECT_FALSE(list_subfolders(dir.file("missing"), false));
  EXPECT_FALSE(list_subfolders(dir.file("file.txt"), false));
}

TEST(ListSubfolders, AFolderWithoutReadPermissionIsAnError) {
  tvltest::TempDir dir("browser");
  fs::create_directory(dir.file("locked"));
  fs::create_directory(dir.file("locked/inner"));
  ::chmod(dir.file("locked").c_str(), 0700);
  // CI runs as root, which reads everything: the listing is made by a child
  // that has given up root.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto r = list_subfolders(dir.file("locked"), false);
    ::_exit(r ? 1 : r.error().os_code() == EACCES ? 0 : 2);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  ::chmod(dir.file("locked").c_str(), 0755);
}

TEST(ParentFolder, OneLevelUpAndTheRootStays) {
  EXPECT_EQ(parent_folder("/home/u/Docs"), "/home/u");
  EXPECT_EQ(parent_folder("/home/u/Docs/"), "/home/u");
  EXPECT_EQ(parent_folder("/home"), "/");
  EXPECT_EQ(parent_folder("/"), "/");
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"one", "two", "caf\xE9", "two/deeper"}) fs::create_directory(dir_.file(name));
  }
  // Frames until the listing is in and drawn.
  Outcome settle() {
    EXPECT_TRUE(tvltest::app::poll_until([&] { return browser_.loaded(); }, 10s));
    return frame();
  }
  Outcome frame() {
    Outcome out;
    h_.frame([&](host::Frame& f) {
      if (auto o = browser_.draw(f)) out = o;
    });
    return out;
  }
  Outcome frame_after(float dt) {
    Outcome out;
    h_.frame([&](host::Frame& f) {
      if (auto o = browser_.draw(f)) out = o;
    }, dt);
    return out;
  }
  // A click well apart in time from the one before it (never half of a
  // double click).
  Outcome click(const host::Rect& r) {
    float x = r.x + r.w / 2, y = r.y + r.h / 2;
    h_.mouse(x, y, false);
    Outcome a = frame_after(1.0f);
    h_.mouse(x, y, true);
    Outcome b = frame();
    h_.mouse(x, y, false);
    Outcome c = frame();
    return a ? a : b ? b : c;
  }
  // Two clicks in quick succession, and the frames that follow them.
  void double_click(const host::Rect& r) {
    float x = r.x + r.w / 2, y = r.y + r.h / 2;
    click(r);
    h_.mouse(x, y, true);
    frame();
    h_.mouse(x, y, false);
    frame();
  }
  std::optional<host::Rect> row(const std::string& name) {
    for (const auto& [n, r] : browser_.hits().rows)
      if (n == name) return r;
    return std::nullopt;
  }

  tvltest::TempDir dir_{"browser"};
  host::Headless h_{700, 600};
  FolderBrowser browser_;
};

TEST_F(BrowserTest, DoubleClickingRowsGoesInUpGoesBackAndChooseAnswersTheRawPath) {
  browser_.open(dir_.path());
  EXPECT_TRUE(browser_.is_open());
  EXPECT_EQ(settle(), std::nullopt);
  // A name that is not UTF-8 is shown in its printable form.
  EXPECT_TRUE(h_.drew_text("caf\xEF\xBF\xBD"));
  EXPECT_TRUE(h_.drew_text("one"));
  auto two = row("two");
  ASSERT_TRUE(two);
  double_click(*two);
  EXPECT_EQ(browser_.current(), dir_.file("two"));
  settle();
  EXPECT_TRUE(h_.drew_text("deeper"));
  EXPECT_FALSE(h_.drew_text("one"));
  click(browser_.hits().up);
  EXPECT_EQ(browser_.current(), dir_.path());
  settle();
  auto odd = row("caf\xE9");
  ASSERT_TRUE(odd);
  double_click(*odd);
  settle();
  EXPECT_EQ(browser_.current(), dir_.file("caf\xE9"));
  Outcome out = click(browser_.hits().choose);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, Kind::Chosen);
  EXPECT_EQ(out->path, dir_.file("caf\xE9"));
  EXPECT_FALSE(browser_.is_open());
  EXPECT_EQ(frame(), std::nullopt);  // closed: draws nothing, answers nothing
}

// A click selects a row and stays in the folder, so the second click of a
// double one never lands in the folder below ("Documents" and then
// "reports" in it); a double click or Return goes in, and Choose takes the
// selected folder, else the one shown.
TEST_F(BrowserTest, AClickSelectsADoubleClickOrReturnGoesIn) {
  // Documents is the second row, and so is reports in it.
  fs::create_directories(dir_.file("Documents/archive"));
  fs::create_directories(dir_.file("Documents/reports"));
  browser_.open(dir_.path());
  settle();
  auto docs = row("Documents");
  ASSERT_TRUE(docs);
  click(*docs);
  EXPECT_EQ(browser_.current(), dir_.path());
  EXPECT_EQ(browser_.selected(), "Documents");
  // The second click of the double one, once any listing the first asked
  // for has come (a disk answers within a double click): in Documents, and
  // only there, though "reports" would lie under the pointer.
  tvltest::app::poll_until([&] { return browser_.loaded(); }, 10s);
  h_.mouse(docs->x + docs->w / 2, docs->y + docs->h / 2, true);
  frame();
  h_.mouse(docs->x + docs->w / 2, docs->y + docs->h / 2, false);
  frame();
  settle();
  EXPECT_EQ(browser_.current(), dir_.file("Documents"));
  EXPECT_EQ(browser_.selected(), std::nullopt);
  ASSERT_TRUE(row("reports"));
  EXPECT_EQ(row("reports")->y, docs->y);
  frame();
  EXPECT_EQ(browser_.current(), dir_.file("Documents"));
  // Choose with nothing selected: the folder shown.
  browser_.close();
  browser_.open(dir_.file("Documents"));
  settle();
  Outcome out = click(browser_.hits().choose);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->path, dir_.file("Documents"));

  // Return opens the selected row; the arrows move the selection.
  browser_.open(dir_.path());
  settle();
  h_.press(host::Key::Down, 264);
  frame();
  EXPECT_EQ(browser_.selected(), "caf\xE9");
  h_.press(host::Key::Down, 264);
  frame();
  EXPECT_EQ(browser_.selected(), "Documents");
  h_.press(host::Key::Enter, 257);
  frame();
  EXPECT_EQ(browser_.current(), dir_.file("Documents"));
  settle();
  // Choose with a row selected: that folder.
  click(*row("archive"));
  EXPECT_EQ(browser_.current(), dir_.file("Documents"));
  out = click(browser_.hits().choose);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, Kind::Chosen);
  EXPECT_EQ(out->path, dir_.file("Documents/archive"));
}

TEST_F(BrowserTest, EscapeAndCancelAnswerCancelled) {
  browser_.open(dir_.path());
  settle();
  h_.press(host::Key::Escape, 256);
  Outcome out;
  h_.frame([&](host::Frame& f) {
    out = browser_.draw(f);
    // Taken: the window behind does not see it and close.
    EXPECT_FALSE(f.pressed(host::Key::Escape));
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, Kind::Cancelled);

  browser_.open(dir_.path());
  settle();
  out = click(browser_.hits().cancel);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, Kind::Cancelled);
}

TEST_F(BrowserTest, HiddenFoldersOnlyAfterTheSwitch) {
  fs::create_directory(dir_.file(".secret"));
  browser_.open(dir_.path());
  settle();
  EXPECT_FALSE(row(".secret"));
  click(browser_.hits().hidden);
  settle();
  EXPECT_TRUE(row(".secret"));
}

TEST_F(BrowserTest, AFolderThatIsNotThereShowsANoteAndCannotBeChosen) {
  browser_.open(dir_.path());
  settle();
  browser_.go_to(dir_.file("gone/away"));
  settle();
  EXPECT_TRUE(h_.drew_text("无法读取此文件夹"));
  // Why, in the display language.
  EXPECT_TRUE(h_.drew_text("文件或文件夹不存在"));
  EXPECT_FALSE(h_.drew_text("No such file or directory"));
  EXPECT_EQ(click(browser_.hits().choose), std::nullopt);
  EXPECT_TRUE(browser_.is_open());
  // Up leads back to somewhere real.
  click(browser_.hits().up);
  EXPECT_EQ(browser_.current(), dir_.file("gone"));
  browser_.go_to("relative/path");
  frame();
  EXPECT_TRUE(h_.drew_text("请输入以 / 开头的完整路径"));
  EXPECT_EQ(browser_.current(), dir_.file("gone"));
}

TEST_F(BrowserTest, OpensAtHomeWhenTheStartIsNoFolder) {
  ::setenv("HOME", dir_.file("one").c_str(), 1);
  browser_.open("");
  EXPECT_EQ(browser_.current(), dir_.file("one"));
  browser_.open(dir_.file("missing"));
  EXPECT_EQ(browser_.current(), dir_.file("one"));
  settle();
}

// The colours every vertex of the last frame was drawn in.
std::set<unsigned> colours_drawn(host::Headless& h) {
  std::set<unsigned> out;
  ImGui::SetCurrentContext(h.imgui());
  ImDrawData* d = ImGui::GetDrawData();
  for (int i = 0; d && i < d->CmdListsCount; ++i)
    for (const ImDrawVert& v : d->CmdLists[i]->VtxBuffer) out.insert(v.col);
  return out;
}

// The toolkit's own blues for what the browser draws (buttons, rows,
// field, check box, selected text) in its stock light and dark styles.
std::set<unsigned> stock_colours() {
  std::set<unsigned> out;
  for (bool dark : {false, true}) {
    ImGuiStyle st;
    dark ? ImGui::StyleColorsDark(&st) : ImGui::StyleColorsLight(&st);
    for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive, ImGuiCol_Header,
                       ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive, ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered,
                       ImGuiCol_FrameBgActive, ImGuiCol_CheckMark, ImGuiCol_TextSelectedBg, ImGuiCol_NavHighlight})
      if (st.Colors[c].z - st.Colors[c].x > 0.25f) out.insert(ImGui::ColorConvertFloat4ToU32(st.Colors[c]));
  }
  return out;
}

// Buttons, rows, the field and the check box in the settings window's
// colours in both themes: its accent on Choose, the result list's
// selection on the selected row, never the toolkit's stock blue.
TEST_F(BrowserTest, DrawsInTheApplicationsColoursInBothThemes) {
  const std::set<unsigned> stock = stock_colours();
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    h_.ctx().set_dark(dark);
    browser_.close();
    browser_.open(dir_.path());
    settle();
    std::set<unsigned> seen;
    auto look = [&] {
      auto c = colours_drawn(h_);
      seen.insert(c.begin(), c.end());
    };
    // Idle, a row selected, hovered rows and buttons, the field and the
    // check box pressed.
    look();
    click(*row("one"));
    look();
    for (const host::Rect& r : {*row("two"), browser_.hits().up, browser_.hits().cancel, browser_.hits().choose,
                                browser_.hits().hidden, browser_.hits().field}) {
      h_.mouse(r.x + r.w / 2, r.y + r.h / 2, false);
      frame_after(1.0f);
      look();
      h_.mouse(r.x + r.w / 2, r.y + r.h / 2, true);
      frame();
      look();
      h_.mouse(-100, -100, false);
      frame();
    }
    std::vector<unsigned> stock_seen;
    std::set_intersection(seen.begin(), seen.end(), stock.begin(), stock.end(), std::back_inserter(stock_seen));
    EXPECT_TRUE(stock_seen.empty()) << std::hex << (stock_seen.empty() ? 0u : stock_seen.front());
    const auto c = settings_view::SettingsColors::make(dark);
    EXPECT_TRUE(seen.count(settings_view::im(c.accent))) << "Choose is not in the accent";
    EXPECT_TRUE(seen.count(look::colors(dark).row_selected)) << "the selected row is not in the list's selection";
  }
  h_.ctx().set_dark(false);
}

TEST(FolderBrowser, TellsTheWindowWhenAListingIsReady) {
  tvltest::TempDir dir("browser");
  std::atomic<int> repaints{0};
  FolderBrowser b([&] { ++repaints; });
  b.open(dir.path());
  EXPECT_TRUE(tvltest::app::poll_until([&] { return repaints.load() == 1; }, 10s));
  b.close();
}

}  // namespace
}  // namespace tovalo_app::ui::settings
