#include "app/autostart/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"
#include "util/fs.h"
#include "util/log.h"

namespace {

using namespace tovalo_app::autostart;
namespace fs = std::filesystem;

struct Fixture {
  tvltest::TempDir dir{"autostart"};
  std::string data = dir.path() + "/data";
  std::string exe = dir.path() + "/opt/tovalo app/tovalo_app";
  Env env{exe, dir.path() + "/config", true};
  Fixture() {
    fs::create_directories(fs::path(exe).parent_path());
    std::ofstream(exe) << "";
    ::chmod(exe.c_str(), 0755);
  }
  std::string marker() const { return data + "/autostart-off"; }
  void write_entry(const std::string& text) const {
    fs::create_directories(fs::path(entry_path(env)).parent_path());
    std::ofstream(entry_path(env)) << text;
  }
};

TEST(Autostart, EntryQuotesExecAndReadsBack) {
  struct Case {
    std::string exe;
    std::string exec_line;
  };
  const Case cases[] = {
      {"/usr/bin/tovalo_app", "Exec=\"/usr/bin/tovalo_app\""},
      {"/opt/my app/tovalo_app", "Exec=\"/opt/my app/tovalo_app\""},
      {"/opt/a\"b$c`d\\e%f/tovalo_app", "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f/tovalo_app\""},
  };
  for (const auto& c : cases) {
    auto text = entry_text(c.exe);
    ASSERT_TRUE(text) << c.exe;
    EXPECT_NE(text->find("\n" + c.exec_line + "\n"), std::string::npos) << *text;
    EXPECT_EQ(exec_program(*text), c.exe);
  }
  EXPECT_FALSE(entry_text("relative/tovalo_app"));
  EXPECT_FALSE(entry_text("/opt/x\n[Other]\nExec=/bin/evil"));
}

TEST(Autostart, StatusFromTheEntry) {
  Fixture f;
  EXPECT_EQ(*status(f.env), 0);
  struct Case {
    std::string text;
    int want;
  };
  std::string good = *entry_text(f.exe);
  const Case cases[] = {
      {good, 1},
      {good + "Hidden=true\n", 0},
      {good + "X-GNOME-Autostart-enabled=false\n", 0},
      {*entry_text(f.dir.path() + "/gone/tovalo_app"), 3},
      {"[Desktop Entry]\nType=Application\n", 3},
      {"[Other]\nExec=\"" + f.exe + "\"\n", 3},
  };
  for (const auto& c : cases) {
    f.write_entry(c.text);
    EXPECT_EQ(*status(f.env), c.want) << c.text;
  }
}

TEST(Autostart, DevelopmentBuildOnlyLogs) {
  Fixture f;
  f.env.product = false;
  util::log::Capture cap;
  EXPECT_TRUE(register_at_startup(f.data, f.env));
  EXPECT_EQ(cap.count_containing("[INFO] 开机自启:开发形态(构建目录),跳过默认注册"), 1u);
  EXPECT_FALSE(fs::exists(entry_path(f.env)));
  auto r = apply_user_choice(f.data, false, f.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "未安装:开机自启仅对安装后的程序可用(从构建目录运行时不注册)");
  EXPECT_FALSE(fs::exists(f.marker()));
  // This very test binary lives in a build tree.
  EXPECT_FALSE(in_product_bundle(Env{}));
}

TEST(Autostart, StartupRegistersOnceAndRespectsTheMarker) {
  Fixture f;
  util::log::Capture cap;
  ASSERT_TRUE(register_at_startup(f.data, f.env));
  EXPECT_EQ(*status(f.env), 1);
  EXPECT_EQ(cap.count_containing("[INFO] 开机自启:默认注册完成 —— 已启用(系统设置「登录项」可见)"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(entry_path(f.env).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(register_at_startup(f.data, f.env));
  EXPECT_EQ(cap.count_containing("[INFO] 开机自启:已在登录项中注册 —— 已启用(系统设置「登录项」可见)"), 1u);

  // Switched off by the user: marker written, entry removed; start-up leaves it so.
  auto off = apply_user_choice(f.data, false, f.env);
  ASSERT_TRUE(off) << off.error().to_string();
  EXPECT_EQ(*off, 0);
  EXPECT_TRUE(fs::exists(f.marker()));
  EXPECT_FALSE(fs::exists(entry_path(f.env)));
  ASSERT_TRUE(register_at_startup(f.data, f.env));
  EXPECT_EQ(cap.count_containing("[INFO] 开机自启:用户曾主动关闭,尊重用户意图不默认注册"), 1u);
  EXPECT_FALSE(fs::exists(entry_path(f.env)));

  // With the marker present start-up never unregisters either.
  f.write_entry(*entry_text(f.exe));
  ASSERT_TRUE(register_at_startup(f.data, f.env));
  EXPECT_TRUE(fs::exists(entry_path(f.env)));

  auto on = apply_user_choice(f.data, true, f.env);
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, 1);
  EXPECT_FALSE(fs::exists(f.marker()));
}

TEST(Autostart, AnEntryTheDesktopSwitchedOffIsTheUsersOff) {
  const std::string offs[] = {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"};
  for (const auto& off : offs) {
    Fixture f;
    std::string text = *entry_text(f.exe);
    // The desktop appends its key or changes ours in place.
    text = off.starts_with("Hidden") ? text + off
                                     : text.replace(text.find("X-GNOME-Autostart-enabled=true\n"), 31, off);
    f.write_entry(text);
    util::log::Capture cap;
    ASSERT_TRUE(register_at_startup(f.data, f.env));
    EXPECT_EQ(*util::fs::read_file(entry_path(f.env)), text) << off;
    EXPECT_EQ(*status(f.env), 0) << off;
    EXPECT_EQ(cap.count_containing("尊重用户意图不默认注册"), 1u) << off;
    EXPECT_EQ(cap.count_containing("默认注册完成"), 0u) << off;
    // The user's own switch still turns it on.
    auto on = apply_user_choice(f.data, true, f.env);
    ASSERT_TRUE(on) << on.error().to_string();
    EXPECT_EQ(*on, 1) << off;
  }
}

TEST(Autostart, TheAutostartFolderKeepsItsMode) {
  Fixture f;
  const std::string folder = fs::path(entry_path(f.env)).parent_path();
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(register_at_startup(f.data, f.env));
  EXPECT_EQ(*status(f.env), 1);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Autostart, NotFoundCountsAsNotRegistered) {
  Fixture f;
  f.write_entry(*entry_text(f.dir.path() + "/gone/tovalo_app"));
  // Switching off does nothing to the entry and still writes the marker.
  auto off = apply_user_choice(f.data, false, f.env);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, 3);
  EXPECT_TRUE(fs::exists(f.marker()));
  // Switching on registers the running program.
  auto on = apply_user_choice(f.data, true, f.env);
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, 1);
  EXPECT_EQ(exec_program(*util::fs::read_file(entry_path(f.env))), f.exe);
}

TEST(Autostart, ARegistrationFailureCarriesTheCode) {
  Fixture f;
  // The autostart folder's place is taken by a file.
  fs::create_directories(f.dir.path() + "/config");
  std::ofstream(f.dir.path() + "/config/autostart") << "";
  auto r = set_enabled(true, f.env);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("注册登录项失败:")) << r.error().to_string();
  EXPECT_TRUE(r.error().to_string().ends_with("(code=Some(20))")) << r.error().to_string();
}

}  // namespace
