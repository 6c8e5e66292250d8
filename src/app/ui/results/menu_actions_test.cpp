#include "app/ui/results/menu_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/i18n/i18n.h"
#include "testing/temp_dir.h"

namespace tovalo_app::ui::menu_actions {
namespace {

struct LangScope {
  explicit LangScope(i18n::Lang l) : old(i18n::current()) { i18n::set_current(l); }
  ~LangScope() { i18n::set_current(old); }
  i18n::Lang old;
};

TEST(MenuEntries, SevenEntriesWithTheirTagsLabelsAndKeys) {
  LangScope en(i18n::Lang::En);
  auto e = menu_entries();
  ASSERT_EQ(e.size(), 7u);
  struct Row {
    bool separator;
    int64_t tag;
    std::string label;
    std::string key;
  } want[] = {{false, 1, "Open", ""},        {false, 2, "Show in File Manager", ""}, {false, 4, "Preview", ""},
              {true, 0, "", ""},             {false, 5, "Copy File", "Ctrl+C"},     {false, 3, "Copy Path", "Ctrl+Shift+C"},
              {false, 6, "Copy File Name", ""}};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(e[i].separator, want[i].separator) << i;
    if (want[i].separator) continue;
    EXPECT_TRUE(e[i].enabled) << i;
    EXPECT_EQ(e[i].tag, want[i].tag) << i;
    EXPECT_EQ(e[i].label, want[i].label) << i;
    EXPECT_EQ(e[i].key ? platform::mac::key_label(*e[i].key) : "", want[i].key) << i;
  }
  LangScope zh(i18n::Lang::ZhHans);
  EXPECT_EQ(menu_entries()[0].label, "打开");
  EXPECT_EQ(menu_entries()[6].label, "拷贝文件名");
}

TEST(MenuEntries, TagsMapToTheirActions) {
  struct {
    int64_t tag;
    std::optional<MenuAction> action;
  } cases[] = {{1, MenuAction::Open},      {2, MenuAction::RevealInFinder}, {3, MenuAction::CopyPaths},
               {4, MenuAction::QuickLook}, {5, MenuAction::CopyFile},       {6, MenuAction::CopyFileName},
               {0, std::nullopt},          {7, std::nullopt},               {-1, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(action_of_tag(c.tag), c.action) << c.tag;
  for (auto a : {MenuAction::Open, MenuAction::RevealInFinder, MenuAction::QuickLook, MenuAction::CopyFile,
                 MenuAction::CopyPaths, MenuAction::CopyFileName})
    EXPECT_NE(name(a), "?");
}

TEST(MenuPlan, StepsPerAction) {
  std::vector<std::string> paths{"/a/b.txt", "/c"};
  auto open = plan(ShellAction::Open, paths);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(std::get<OpenStep>(open[0]).path, "/a/b.txt");
  EXPECT_EQ(std::get<OpenStep>(open[1]).path, "/c");
  auto reveal = plan(ShellAction::RevealInFinder, paths);
  ASSERT_EQ(reveal.size(), 1u);  // one call for all of them
  EXPECT_EQ(std::get<RevealStep>(reveal[0]).paths, paths);
  EXPECT_EQ(std::get<ClipboardStep>(plan(ShellAction::CopyPaths, paths)[0]).text, "/a/b.txt\n/c");
  EXPECT_EQ(std::get<ClipboardStep>(plan(ShellAction::CopyFileName, paths)[0]).text, "b.txt\nc");
}

TEST(MenuPlan, FileNames) {
  struct {
    std::string path, name;
  } cases[] = {{"/a/b.txt", "b.txt"}, {"/", "/"}, {"/a/dir/", "dir"}, {"rel", "rel"}, {"/x/\xff.bin", "\xEF\xBF\xBD.bin"}};
  for (const auto& c : cases) EXPECT_EQ(file_name(c.path), c.name) << c.path;
}

struct Recorder {
  std::vector<std::string> opened, clip;
  std::vector<std::vector<std::string>> revealed;
  bool fail_open = false, fail_copy = false;
  Runner runner() {
    return Runner{[this](const std::string& p) -> util::Status {
                    if (fail_open) return util::fail("boom");
                    opened.push_back(p);
                    return {};
                  },
                  [this](std::vector<std::string> p) { revealed.push_back(std::move(p)); },
                  [this](std::string t) -> util::Status {
                    if (fail_copy) return util::fail("no owner");
                    clip.push_back(std::move(t));
                    return {};
                  }};
  }
};

TEST(MenuExecute, AnItemThatIsGoneFailsTheWholeActionByNameExceptForCopyingPaths) {
  LangScope en(i18n::Lang::En);
  tvltest::TempDir dir("menu");
  std::string a = dir.file("a.txt"), b = dir.file("b.txt"), gone = dir.file("gone.pdf");
  std::ofstream(a) << "x";
  std::ofstream(b) << "x";
  Recorder r;
  ASSERT_TRUE(execute(ShellAction::Open, {a, b}, r.runner()));
  EXPECT_EQ(r.opened, (std::vector<std::string>{a, b}));  // in the given order
  // One gone item among three: nothing is started for the other two, and
  // the failure names the one that is missing, wherever it stands.
  for (auto action : {ShellAction::Open, ShellAction::RevealInFinder, ShellAction::CopyFileName})
    for (const auto& paths : {std::vector<std::string>{a, gone, b}, std::vector<std::string>{a, b, gone},
                              std::vector<std::string>{gone}}) {
      SCOPED_TRACE(std::string(name(action)) + " " + std::to_string(paths.size()));
      Recorder q;
      auto e = execute(action, paths, q.runner());
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().to_string(), "File not found; the index may be out of date: gone.pdf");
      EXPECT_TRUE(q.opened.empty() && q.revealed.empty() && q.clip.empty());
    }
  LangScope zh(i18n::Lang::ZhHans);
  Recorder z;
  EXPECT_EQ(execute(ShellAction::Open, {a, gone}, z.runner()).error().to_string(), "文件不存在,索引可能待更新:gone.pdf");
  EXPECT_TRUE(z.opened.empty());
  Recorder c;
  ASSERT_TRUE(execute(ShellAction::CopyPaths, {"/a/b.txt", "/c"}, c.runner()));
  EXPECT_EQ(c.clip, (std::vector<std::string>{"/a/b.txt\n/c"}));
  ASSERT_TRUE(execute(ShellAction::RevealInFinder, {a, b}, c.runner()));
  EXPECT_EQ(c.revealed.size(), 1u);
  EXPECT_TRUE(execute(ShellAction::Open, {}, c.runner()));  // nothing to do is no failure
}

TEST(MenuExecute, FailuresCarryTheActionsLabel) {
  LangScope en(i18n::Lang::En);
  tvltest::TempDir dir("menu");
  std::string a = dir.file("a.txt");
  std::ofstream(a) << "x";
  Recorder r;
  r.fail_open = true;
  r.fail_copy = true;
  EXPECT_EQ(execute(ShellAction::Open, {a}, r.runner()).error().to_string(), "Failed to open: boom");
  EXPECT_EQ(execute(ShellAction::CopyPaths, {a}, r.runner()).error().to_string(), "Failed to copy path: no owner");
  EXPECT_EQ(execute(ShellAction::CopyFileName, {a}, r.runner()).error().to_string(), "Failed to copy file name: no owner");
}

}  // namespace
}  // namespace tovalo_app::ui::menu_actions
