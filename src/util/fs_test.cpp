#include "util/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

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

TEST(FsReadFile, ACapRefusesLargeFilesBeforeReadingAndDevicesThroughLinks) {
  tvltest::TempDir dir("fs");
  const std::string small = dir.path() + "/small";
  const std::string sparse = dir.path() + "/sparse";
  ASSERT_TRUE(util::fs::replace_file(small, small + ".tmp", "12345678"));
  {
    util::fs::Fd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), off_t(3) << 30), 0);  // 3 GiB of nothing on disk
  }
  EXPECT_EQ(util::fs::read_file(small, 8).value_or("?"), "12345678");
  auto over = util::fs::read_file(small, 7);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().os_code(), EFBIG);
  EXPECT_EQ(over.error().to_string(), "文件过大(8 字节,上限 7 字节)");
  auto big = util::fs::read_file(sparse, 4096);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().os_code(), EFBIG);

  // A link to an endless device is refused, not read.
  const std::string zero = dir.path() + "/zero";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  auto dev = util::fs::read_file(zero, 4096);
  ASSERT_FALSE(dev);
  EXPECT_NE(dev.error().to_string().find("不是普通文件"), std::string::npos);
}

TEST(FsCreateDirs, MakesWhatIsMissingAndLeavesAnExistingFolderAsItIs) {
  tvltest::TempDir dir("fs");
  const std::string made = dir.path() + "/a/b";
  ASSERT_TRUE(util::fs::create_dirs(made, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Too open or too closed, it is its owner's: never changed.
  for (unsigned mode : {0777u, 0755u, 0500u}) {
    ASSERT_EQ(::chmod(made.c_str(), mode), 0);
    ASSERT_TRUE(util::fs::create_dirs(made, 0700));
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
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

// What a sweep of left-over temporaries goes by: the writer of every name
// tmp_path_for gives, and nothing of any other name.
TEST(FsTmpPath, TheWriterIsKnownByTheNameAndOnlyByThatName) {
  for (const char* target : {"/d/index.bin", "/d/config.toml", "rel/index.gaps"}) {
    auto tmp = util::fs::tmp_path_for(target);
    ASSERT_TRUE(tmp);
    const std::string name = std::filesystem::path(*tmp).filename().string();
    const std::string file = std::filesystem::path(target).filename().string();
    EXPECT_EQ(util::fs::tmp_writer(name, file), ::getpid()) << name;
    EXPECT_EQ(util::fs::tmp_writer(name, "index"), 0) << name;
  }
  for (const char* name : {"index.bin", "index.bin.tmp", "index.bin.12.tmp", "index.bin.12..tmp", "index.bin..3.tmp",
                           "index.bin.0.3.tmp", "index.bin.-2.3.tmp", "index.bin.12.3.tmp.bak", "index.bin.1x.3.tmp",
                           "index.binx.12.3.tmp", "index.bin.99999999999999999999.3.tmp"})
    EXPECT_EQ(util::fs::tmp_writer(name, "index.bin"), 0) << name;
  EXPECT_EQ(util::fs::tmp_writer("index.bin.12.3.tmp", "index.bin"), 12);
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
