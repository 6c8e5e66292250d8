#include "util/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvl-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string slurp(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(LogFile, CreatedPrivateAndAppendedThroughOneDescriptor) {
  const std::string path = dir_ + "/daemon.log";
  std::ofstream(path) << "earlier\n";
  ::chmod(path.c_str(), 0600);
  auto sink = util::log::file_sink(path);
  ASSERT_TRUE(sink) << sink.error().to_string();
  // Renaming the name away does not move the writes: the descriptor holds.
  fs::rename(path, dir_ + "/moved.log");
  {
    util::log::install({*sink});
    util::log::warn("第 {} 行", 1);
    util::log::install({util::log::stderr_sink()});
  }
  EXPECT_EQ(slurp(dir_ + "/moved.log"), "earlier\n[WARN] 第 1 行\n");
  EXPECT_FALSE(fs::exists(path));

  auto fresh = util::log::file_sink(dir_ + "/new.log");
  ASSERT_TRUE(fresh);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A name that holds a line break and terminal controls, echoed by one
// record, adds one line to the file and no control byte.
TEST_F(LogFile, ANameCannotForgeALineNorDriveTheTerminalReadingIt) {
  const std::string path = dir_ + "/daemon.log";
  auto sink = util::log::file_sink(path);
  ASSERT_TRUE(sink) << sink.error().to_string();
  util::log::install({*sink});
  util::log::warn("目录 diff 失败 {}: {}", "/r/esc\x1b]0;pwned\x07\n[ERROR] forged line", "Permission denied");
  util::log::install({util::log::stderr_sink()});
  const std::string text = slurp(path);
  EXPECT_EQ(text, "[WARN] 目录 diff 失败 /r/esc\\u{1b}]0;pwned\\u{7}\\n[ERROR] forged line: Permission denied\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  for (char c : {'\x1b', '\x07'}) EXPECT_EQ(text.find(c), std::string::npos) << int(c);
}

TEST_F(LogFile, LinksAndOtherKindsAreRefused) {
  const std::string target = dir_ + "/target";
  const std::string link = dir_ + "/daemon.log";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto r = util::log::file_sink(link);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("符号链接"), std::string::npos) << r.error().to_string();
  EXPECT_FALSE(fs::exists(target));  // nothing created through the link

  std::ofstream(target) << "keep";
  EXPECT_FALSE(util::log::file_sink(link));
  EXPECT_EQ(slurp(target), "keep");

  const std::string fifo = dir_ + "/fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(util::log::file_sink(fifo));  // and must not stall
  // With a reader the open itself succeeds; the kind check refuses it.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto f = util::log::file_sink(fifo);
  ::close(reader);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().to_string().find("不是普通文件"), std::string::npos);
  fs::create_directory(dir_ + "/dir.log");
  EXPECT_FALSE(util::log::file_sink(dir_ + "/dir.log"));
}

TEST_F(LogFile, RotatedOnceAtItsSizeAndEveryRecordIsBounded) {
  const std::string path = dir_ + "/daemon.log";
  util::log::set_rate_limit(0, util::log::kDefaultWindow);
  auto sink = util::log::file_sink(path, 1000);
  ASSERT_TRUE(sink) << sink.error().to_string();
  util::log::install({*sink});
  // Each line 100 bytes: the tenth fills the file, the next goes to a new one.
  const std::string filler(100 - 8, 'x');
  for (int i = 0; i < 25; ++i) util::log::info("{}", filler);
  // One record is cut at the bound, however much it echoes.
  util::log::info("{}", std::string(1 << 20, 'y'));
  util::log::install({util::log::stderr_sink()});
  util::log::set_rate_limit(util::log::kDefaultBurst, util::log::kDefaultWindow);
  struct stat st {};
  ASSERT_EQ(::stat((path + ".1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(path + ".1"), 500u + 7 + 8192 + 3 + 1);
  EXPECT_EQ(fs::file_size(path), 0u);
  const std::string older = slurp(path + ".1");
  EXPECT_EQ(older.substr(older.size() - 6), "yy…\n");
  EXPECT_FALSE(fs::exists(path + ".2"));
}

TEST(LogRate, RepeatedLinesAreLimitedAndCounted) {
  util::log::Capture cap;
  util::log::set_rate_limit(3, 300ms);
  for (int i = 0; i < 100; ++i) util::log::warn("坏帧 {}", i);
  util::log::warn("另一处");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[WARN] 坏帧 0");
  EXPECT_EQ(lines[2], "[WARN] 坏帧 2");
  EXPECT_EQ(lines[3], "[WARN] 另一处");
  // Once the window has passed, the next line says how many were left out.
  std::this_thread::sleep_for(350ms);
  util::log::warn("坏帧 {}", 100);
  lines = cap.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "[WARN] 坏帧 100(此前另有 97 条同类日志未记录)");
  // A burst of 0 turns the limit off.
  util::log::set_rate_limit(0, 300ms);
  for (int i = 0; i < 50; ++i) util::log::info("无限 {}", i);
  EXPECT_EQ(cap.count_containing("无限"), 50u);
  util::log::set_rate_limit(util::log::kDefaultBurst, util::log::kDefaultWindow);
}

}  // namespace
