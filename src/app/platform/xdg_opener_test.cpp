#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/platform/opener.h"
#include "testing/app/test_support.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tovalo_app::platform::opener {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const std::string& p) { return tvltest::slurp(p); }

// An xdg-open that writes each argument on a line of `log`.
void write_stub(const std::string& file, const std::string& log) {
  std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log << "'; done\n";
  fs::permissions(file, fs::perms::owner_all);
}

struct OpenerTest : ::testing::Test {
  tvltest::TempDir dir{"opener"};
  std::string log = dir.file("opened.txt");
  std::string stub = dir.file("xdg-open");
  void SetUp() override { write_stub(stub, log); }
  Finder stub_finder() {
    return [this](std::string_view) { return std::optional<std::string>(stub); };
  }
};

TEST_F(OpenerTest, StartsTheProgramWithTheOnePathAndReturns) {
  std::string odd = dir.file("a b;$(touch x)\n.txt");
  ASSERT_TRUE(open_with_default_app(odd, stub_finder()));
  // One argument, handed over as it is: no shell saw it.
  ASSERT_TRUE(tvltest::app::poll_until([&] { return read_all(log).size() >= odd.size() + 1; }, 10s));
  EXPECT_EQ(read_all(log), odd + "\n");
  EXPECT_FALSE(fs::exists(dir.file("x")));
}

TEST_F(OpenerTest, RefusesWhatIsNotAnAbsolutePathAndAMissingProgram) {
  for (std::string bad : {"", "relative.txt", "-R", "./x"}) {
    auto r = open_with_default_app(bad, stub_finder());
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().to_string().find("不是绝对路径"), std::string::npos);
  }
  auto none = open_with_default_app("/tmp", [](std::string_view) { return std::optional<std::string>(); });
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().to_string().find("找不到 xdg-open"), std::string::npos);
  EXPECT_FALSE(fs::exists(log));
}

// A relative or empty PATH entry means the working folder; a program put
// there must never be the one that runs.
TEST_F(OpenerTest, RelativePathEntriesAreNotSearched) {
  fs::create_directories(dir.file("cwd"));
  fs::create_directories(dir.file("bin"));
  std::string trap_log = dir.file("trap.txt");
  write_stub(dir.file("cwd/xdg-open"), trap_log);
  write_stub(dir.file("bin/xdg-open"), log);
  auto old_cwd = fs::current_path();
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  fs::current_path(dir.file("cwd"));
  setenv("PATH", ("::.:cwd:" + dir.file("bin")).c_str(), 1);
  auto r = open_with_default_app("/tmp");
  setenv("PATH", saved.c_str(), 1);
  fs::current_path(old_cwd);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(tvltest::app::poll_until([&] { return !read_all(log).empty(); }, 10s));
  EXPECT_EQ(read_all(log), "/tmp\n");
  EXPECT_FALSE(fs::exists(trap_log));
}

}  // namespace
}  // namespace tovalo_app::platform::opener
