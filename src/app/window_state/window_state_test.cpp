#include "app/window_state/window_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"
#include "util/fs.h"
#include "util/log.h"

namespace {

using namespace tovalo_app::window_state;

struct ParseCase {
  std::string text;
  std::optional<Size> want;
};

TEST(WindowState, ParseCases) {
  const ParseCase cases[] = {
      {"width=1000\nheight=700\n", Size{1000, 700}},
      {"height=700\nwidth=1000", Size{1000, 700}},
      {"  width =  1000 \r\n# comment\nheight= 700\r\n", Size{1000, 700}},
      {"width=1000\nheight=300\n", Size{1000, 480}},
      {"width=5000\nheight=5000\n", Size{3840, 2160}},
      {"width=1000.5\nheight=627.5\n", Size{1001, 628}},
      {"width=100\nheight=100\n", Size{720, 480}},
      {"width=0\nheight=700\n", std::nullopt},
      {"width=-5\nheight=700\nwidth=900\n", std::nullopt},
      {"width=inf\nheight=700\n", std::nullopt},
      {"width=nan\nheight=700\n", std::nullopt},
      {"width=800px\nheight=700\n", std::nullopt},
      {"width=800px\nwidth=900\nheight=700\n", std::nullopt},
      {"width=1000\n", std::nullopt},
      {"WIDTH=1000\nheight=700\n", std::nullopt},
      {"WIDTH=1000\nheight=700\nwidth=900\n", Size{900, 700}},
      {"width=800\nwidth=900\nheight=700\nnoise line\ncolour=red\n", Size{900, 700}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(WindowState, RenderRoundsHalvesToEven) {
  EXPECT_EQ(render(700, 400), "width=700\nheight=400\n");
  EXPECT_EQ(render(1000.5f, 627.5f), "width=1000\nheight=628\n");
}

TEST(WindowState, SaveThenLoadRaisesToTheBounds) {
  tvltest::TempDir home("winstate");
  std::string dir = home.path() + "/data";
  {
    util::log::Capture cap;
    EXPECT_EQ(load(dir), std::nullopt);  // missing: silent
    EXPECT_TRUE(cap.lines().empty());
  }
  {
    util::log::Capture cap;
    save(dir, 700, 400);
    EXPECT_EQ(cap.count_containing("[INFO] 窗口尺寸已保存：700×400"), 1u);
  }
  EXPECT_EQ(*util::fs::read_file(file_path(dir)), "width=700\nheight=400\n");
  EXPECT_EQ(load(dir), (Size{720, 480}));
  struct stat st {};
  ASSERT_EQ(::stat(file_path(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(file_path(dir) + ".tmp"));

  std::ofstream(file_path(dir)) << "width=abc\nheight=1\n";
  util::log::Capture cap;
  EXPECT_EQ(load(dir), std::nullopt);
  EXPECT_EQ(cap.count_containing("[WARN] 窗口尺寸文件无效，使用默认尺寸：\"" + file_path(dir) + "\""), 1u);
}

// Comments a person adds, however long, never cost the saved size.
TEST(WindowState, ALongCommentedFileIsRead) {
  tvltest::TempDir home("winstate");
  const std::string dir = home.path();
  for (size_t kib : {5, 64, 300}) {
    std::string text = "# " + std::string(kib * 512, 'n') + "\nwidth=1000\n";
    while (text.size() < kib * 1024) text += "# 备注 " + std::string(70, '-') + "\n";
    text += "height=700\n";
    std::ofstream(file_path(dir), std::ios::trunc) << text;
    util::log::Capture cap;
    EXPECT_EQ(load(dir), (Size{1000, 700})) << kib << " KiB";
    EXPECT_TRUE(cap.lines().empty()) << kib << " KiB";
  }
}

TEST(WindowState, AnOversizeFileIsRefusedUnreadWithAWarning) {
  tvltest::TempDir home("winstate");
  const std::string dir = home.path();
  {
    // Valid lines, then a sparse tail of 3 GiB that costs nothing on disk.
    std::ofstream(file_path(dir)) << "width=1000\nheight=700\n";
    ASSERT_EQ(::truncate(file_path(dir).c_str(), off_t(3) << 30), 0);
  }
  util::log::Capture cap;
  EXPECT_EQ(load(dir), std::nullopt);
  EXPECT_EQ(cap.count_containing("[WARN] 窗口尺寸读取失败（\"" + file_path(dir) + "\"）：文件过大(3221225472 字节,上限 1048576 字节)"),
            1u);
  // Just within the cap is read as usual.
  std::string fits = "width=1000\nheight=700\n";
  fits += "#" + std::string(kMaxFileBytes - fits.size() - 2, 'x') + "\n";
  ASSERT_EQ(fits.size(), kMaxFileBytes);
  std::ofstream(file_path(dir), std::ios::trunc) << fits;
  EXPECT_EQ(load(dir), (Size{1000, 700}));
}

TEST(WindowState, FailedSaveWarnsAndKeepsNothingBehind) {
  tvltest::TempDir dir("winstate");
  std::filesystem::create_directories(file_path(dir.path()) + "/x");
  util::log::Capture cap;
  save(dir.path(), 1000, 700);
  EXPECT_EQ(cap.count_containing("窗口尺寸替换失败（\"" + file_path(dir.path()) + "\"）："), 1u);
  EXPECT_FALSE(std::filesystem::exists(file_path(dir.path()) + ".tmp"));
}

}  // namespace
