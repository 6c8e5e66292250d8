#include "app/ui/settings/folder_browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/app/test_support.h"
#include "app/ui/host/headless.h"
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
  Outcome click(const host::Rect& r) {
    float x = r.x + r.w / 2, y = r.y + r.h / 2;
    h_.mouse(x, y, false);
    Outcome a = frame();
    h_.mouse(x, y, true);
    Outcome b = frame();
    h_.mouse(x, y, false);
    Outcome c = frame();
    return a ? a : b ? b : c;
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

TEST_F(BrowserTest, ClickingRowsGoesInUpGoesBackAndChooseAnswersTheRawPath) {
  browser_.open(dir_.path());
  EXPECT_TRUE(browser_.is_open());
  EXPECT_EQ(settle(), std::nullopt);
  // A name that is not UTF-8 is shown in its printable form.
  EXPECT_TRUE(h_.drew_text("caf\xEF\xBF\xBD"));
  EXPECT_TRUE(h_.drew_text("one"));
  auto two = row("two");
  ASSERT_TRUE(two);
  EXPECT_EQ(click(*two), std::nullopt);
  EXPECT_EQ(browser_.current(), dir_.file("two"));
  settle();
  EXPECT_TRUE(h_.drew_text("deeper"));
  EXPECT_FALSE(h_.drew_text("one"));
  click(browser_.hits().up);
  EXPECT_EQ(browser_.current(), dir_.path());
  settle();
  auto odd = row("caf\xE9");
  ASSERT_TRUE(odd);
  click(*odd);
  settle();
  Outcome out = click(browser_.hits().choose);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, Kind::Chosen);
  EXPECT_EQ(out->path, dir_.file("caf\xE9"));
  EXPECT_FALSE(browser_.is_open());
  EXPECT_EQ(frame(), std::nullopt);  // closed: draws nothing, answers nothing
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
