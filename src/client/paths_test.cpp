#include "client/paths.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(DaemonPaths, RelativeOrEmptyHomeCountsAsUnset) {
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  for (const char* home : {"", "relative/home", "./x", "~"}) {
    ::setenv("HOME", home, 1);
    EXPECT_FALSE(client::DaemonPaths::from_env()) << home;
  }
  ::setenv("HOME", "/home/ann", 1);
  auto p = client::DaemonPaths::from_env();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data_dir, "/home/ann/Library/Application Support/tovalo");
  if (saved)
    ::setenv("HOME", keep.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST(DaemonPaths, ADataDirectoryOthersCouldChangeIsRefused) {
  tvltest::TempDir dir("paths");
  auto make = [&](const std::string& name, mode_t mode) {
    std::string p = dir.file(name);
    fs::create_directory(p);
    ::chmod(p.c_str(), mode);
    return p;
  };
  const std::string good = make("good", 0700), group_w = make("group", 0770), other_w = make("other", 0757),
                    readable = make("readable", 0755), sticky = make("sticky", 01777);
  const std::string link_good = dir.file("link-good"), link_bad = dir.file("link-bad"), file = dir.file("file");
  fs::create_directory_symlink(good, link_good);
  fs::create_directory_symlink(other_w, link_bad);
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {good, nullptr},
      {readable, nullptr},
      {dir.file("missing"), nullptr},
      {link_good, nullptr},
      {group_w, "允许其他用户写入"},
      {other_w, "允许其他用户写入"},
      {sticky, "允许其他用户写入"},
      {link_bad, "允许其他用户写入"},
      {file, "不是文件夹"},
  };
  for (const auto& c : cases) {
    auto st = client::DaemonPaths{c.path}.check_private();
    if (!c.refusal) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().to_string();
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_NE(st.error().to_string().find(c.refusal), std::string::npos) << st.error().to_string();
      EXPECT_NE(st.error().to_string().find(c.path), std::string::npos) << st.error().to_string();
    }
  }
}

TEST(DaemonPaths, ADataDirectoryOwnedBySomeoneElseIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  tvltest::TempDir dir("paths");
  const std::string theirs = dir.file("theirs");
  fs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0700);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto st = client::DaemonPaths{theirs}.check_private();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().to_string().find("属主是 uid 65534"), std::string::npos) << st.error().to_string();
  // Through a link likewise.
  fs::create_directory_symlink(theirs, dir.file("link"));
  EXPECT_FALSE(client::DaemonPaths{dir.file("link")}.check_private());
}

}  // namespace
