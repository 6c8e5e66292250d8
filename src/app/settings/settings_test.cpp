#include "app/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"
#include "util/fs.h"
#include "util/log.h"

namespace {

using namespace tovalo_app;
using settings::FontSize;
using settings::SettingsFile;
using i18n::LanguageSetting;

void write(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct LoadCase {
  std::string text;
  SettingsFile want;
  std::string warning;  // a fragment of the one Warn line expected, "" for none
};

SettingsFile with(auto&& f) {
  SettingsFile s;
  f(s);
  return s;
}

TEST(Settings, LoadCases) {
  auto alt_space = *hotkey::parse("alt+Space");
  const LoadCase cases[] = {
      {"", {}, ""},
      {"check_updates = false\n", with([](auto& s) { s.check_updates = false; }), ""},
      {"font_size = \"large\"\nlanguage = \"en\"\n",
       with([](auto& s) { s.font_size = FontSize::Large; s.language = LanguageSetting::En; }), ""},
      {"font_size = \"Large\"\nlanguage = \"en\"\n", {}, "设置解析失败("},
      {"font_size = 2\nlanguage = \"en\"\n", {}, "设置解析失败("},
      {"language = \"EN\"\nfont_size = \"small\"\n", with([](auto& s) { s.font_size = FontSize::Small; }),
       "未知语言设置 \"EN\",按跟随系统处理"},
      {"language = \"a\\\"b\\\\c\\u0001\"\n", {}, "未知语言设置 \"a\\\"b\\\\c\\u{1}\",按跟随系统处理"},
      {"language = 1\ncheck_updates = false\n", with([](auto& s) { s.check_updates = false; }),
       "语言设置应为字符串,收到整数 1,按跟随系统处理"},
      {"language = true\n", {}, "语言设置应为字符串,收到布尔值 true,按跟随系统处理"},
      {"language = 1.5\n", {}, "语言设置应为字符串,收到浮点数 1.5,按跟随系统处理"},
      {"language = { a = 1 }\n", {}, "语言设置应为字符串,收到映射,按跟随系统处理"},
      {"language = 1979-05-27\n", {}, "语言设置应为字符串,收到映射,按跟随系统处理"},
      {"[language]\nx = 1\n", {}, "语言设置应为字符串,收到映射,按跟随系统处理"},
      {"language = [\"en\"]\n", {}, "语言设置应为字符串,收到数组,按跟随系统处理"},
      {"palette_hotkey = \"alt+Space\"\n", with([&](auto& s) { s.palette_hotkey = alt_space; }), ""},
      {"palette_hotkey = \"alt+Spacebar\"\nlanguage = \"en\"\n", {}, "设置解析失败("},
      {"window_hotkey = 5\n", {}, "设置解析失败("},
      {"check_updates = \"yes\"\n", {}, "设置解析失败("},
      {"check_updates = true\ncheck_updates = false\n", {}, "设置解析失败("},
      {"font_size = \n", {}, "设置解析失败("},
      {"future_key = 3\n[future]\nx = \"y\"\nlanguage = \"zh-hans\"\n", {}, ""},
      {"future_key = 3\nlanguage = \"zh-hans\"\n", with([](auto& s) { s.language = LanguageSetting::ZhHans; }), ""},
  };
  for (const auto& c : cases) {
    tvltest::TempDir dir("settings");
    write(settings::file_path(dir.path()), c.text);
    util::log::Capture cap;
    EXPECT_EQ(settings::load(dir.path()), c.want) << c.text;
    auto lines = cap.lines();
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << c.text << "\n" << ::testing::PrintToString(lines);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.text << "\n" << ::testing::PrintToString(lines);
      EXPECT_TRUE(lines[0].starts_with("[WARN] ")) << lines[0];
      EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
    }
  }
}

TEST(Settings, MissingFileIsSilentAndUnreadableWarns) {
  tvltest::TempDir dir("settings");
  {
    util::log::Capture cap;
    EXPECT_EQ(settings::load(dir.path()), SettingsFile{});
    EXPECT_TRUE(cap.lines().empty());
  }
  write(settings::file_path(dir.path()), "language = \"en\"\n\xff\xfe\n");
  {
    util::log::Capture cap;
    EXPECT_EQ(settings::load(dir.path()), SettingsFile{});
    EXPECT_EQ(cap.count_containing("设置读取失败("), 1u);
  }
  // A folder in the file's place is a read failure, not a missing file.
  std::filesystem::remove(settings::file_path(dir.path()));
  std::filesystem::create_directory(settings::file_path(dir.path()));
  util::log::Capture cap;
  EXPECT_EQ(settings::load(dir.path()), SettingsFile{});
  EXPECT_EQ(cap.count_containing("设置读取失败("), 1u);
}

TEST(Settings, AnOversizeFileGivesTheDefaultsUnreadWithAWarning) {
  tvltest::TempDir dir("settings");
  const std::string path = settings::file_path(dir.path());
  write(path, "language = \"en\"\n");
  ASSERT_EQ(::truncate(path.c_str(), off_t(3) << 30), 0);  // sparse: nothing on disk
  util::log::Capture cap;
  EXPECT_EQ(settings::load(dir.path()), SettingsFile{});
  EXPECT_EQ(cap.count_containing("[WARN] 设置读取失败(\"" + path + "\"),用默认值: 文件过大(3221225472 字节,上限 1048576 字节)"), 1u);

  // Padded to the cap exactly, it is read.
  std::string fits = "language = \"en\"\n";
  fits += "#" + std::string(settings::kMaxFileBytes - fits.size() - 2, 'x') + "\n";
  write(path, fits);
  EXPECT_EQ(settings::load(dir.path()).language, LanguageSetting::En);
}

// A file a person keeps notes in is read whole: comments of any length a
// hand could write, the settings between them, never the defaults instead.
TEST(Settings, ALongCommentedFileIsRead) {
  tvltest::TempDir dir("settings");
  const std::string path = settings::file_path(dir.path());
  for (size_t kib : {17, 64, 300}) {
    std::string text = "# " + std::string(kib * 512, 'n') + "\nlanguage = \"en\"\n";
    while (text.size() < kib * 1024) text += "# 说明:" + std::string(70, '-') + "\n";
    text += "font_size = \"large\"\n";
    write(path, text);
    util::log::Capture cap;
    SettingsFile s = settings::load(dir.path());
    EXPECT_EQ(s.language, LanguageSetting::En) << kib << " KiB";
    EXPECT_EQ(s.font_size, settings::FontSize::Large) << kib << " KiB";
    EXPECT_TRUE(cap.lines().empty()) << kib << " KiB: " << (cap.lines().empty() ? "" : cap.lines()[0]);
  }
}

TEST(Settings, RenderedForm) {
  EXPECT_EQ(settings::render(SettingsFile{}),
            "font_size = \"standard\"\nlanguage = \"system\"\ncheck_updates = true\n");
  SettingsFile s;
  s.font_size = FontSize::Small;
  s.language = LanguageSetting::ZhHans;
  s.palette_hotkey = hotkey::kPaletteDefaults[1];
  s.window_hotkey = hotkey::kWindowDefault;
  s.check_updates = false;
  EXPECT_EQ(settings::render(s),
            "font_size = \"small\"\nlanguage = \"zh-hans\"\npalette_hotkey = \"shift+alt+Space\"\n"
            "window_hotkey = \"shift+alt+KeyF\"\ncheck_updates = false\n");
}

TEST(Settings, SaveRoundTripsAtomicallyWithMode0600) {
  tvltest::TempDir home("settings");
  std::string dir = home.path() + "/Library/Application Support/tovalo";
  SettingsFile s;
  s.language = LanguageSetting::En;
  s.window_hotkey = *hotkey::parse("super+KeyK");
  // A leftover temporary file from a crash must not block saving.
  ASSERT_TRUE(util::fs::create_dirs(dir, 0700));
  write(settings::file_path(dir) + ".tmp", "junk");
  ASSERT_TRUE(settings::save(dir, s));
  EXPECT_EQ(settings::load(dir), s);
  struct stat st {};
  ASSERT_EQ(::stat(settings::file_path(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(settings::file_path(dir) + ".tmp"));

  // Unknown keys vanish at the next save.
  write(settings::file_path(dir), "language = \"en\"\nlater = 1\n");
  ASSERT_TRUE(settings::save(dir, settings::load(dir)));
  EXPECT_EQ(*util::fs::read_file(settings::file_path(dir)),
            "font_size = \"standard\"\nlanguage = \"en\"\ncheck_updates = true\n");
}

TEST(Settings, FailedSaveKeepsTheOldFileAndNoTemporary) {
  tvltest::TempDir dir("settings");
  // A folder where the file goes: the rename fails.
  std::filesystem::create_directory(settings::file_path(dir.path()));
  std::filesystem::create_directory(settings::file_path(dir.path()) + "/x");
  auto r = settings::save(dir.path(), SettingsFile{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "替换设置文件失败(" + settings::file_path(dir.path()) + ")");
  EXPECT_EQ(r.error().chain().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(settings::file_path(dir.path()) + ".tmp"));

  // The data directory cannot be made: a file stands in its way.
  write(dir.file("blocker"), "");
  auto r2 = settings::save(dir.file("blocker") + "/sub", SettingsFile{});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().outermost(), "创建设置目录失败(" + dir.file("blocker") + "/sub)");
}

}  // namespace
