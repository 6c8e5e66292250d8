#include "util/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "testing/temp_dir.h"

namespace {

TEST(FsReadFile, ReadsRegularFilesAndRefusesTheRestWithoutBlocking) {
  tvltest::TempDir dir("fs");
  const std::string file = dir.path() + "/a.toml";
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_TRUE(util::fs::replace_file(file, file + ".tmp", "x = 1\n"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(util::fs::read_file(file).value_or("?"), "x = 1\n");
  auto missing = util::fs::read_file(dir.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  auto folder = util::fs::read_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().os_code(), EISDIR);
  // A FIFO with no writer would block a plain open for good.
  auto pipe = util::fs::read_file(fifo);
  ASSERT_FALSE(pipe);
  EXPECT_NE(pipe.error().to_string().find("不是普通文件"), std::string::npos);
}

TEST(FsTmpPath, BesideTheTargetWithPidAndSequence) {
  auto a = util::fs::tmp_path_for("/d/index.bin");
  auto b = util::fs::tmp_path_for("/d/index.bin");
  ASSERT_TRUE(a && b);
  const std::string prefix = "/d/index.bin." + std::to_string(::getpid()) + ".";
  EXPECT_EQ(a->rfind(prefix, 0), 0u) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(util::fs::tmp_path_for("/d/.."));
}

TEST(FsWriteNewFile, NeverWritesThroughAnExistingName) {
  tvltest::TempDir dir("fs");
  const std::string tmp = dir.path() + "/t.tmp";
  ASSERT_TRUE(util::fs::write_new_file(tmp, "one"));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = util::fs::write_new_file(tmp, "two");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), EEXIST);
  EXPECT_EQ(util::fs::read_file(tmp).value_or("?"), "one");
}

}  // namespace
