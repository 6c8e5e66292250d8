#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "testing/app/test_support.h"
#include "app/ui/app.h"
#include "testing/temp_dir.h"

namespace tovalo_app::ui {
namespace {

using namespace std::chrono_literals;

// The daily thread reads the settings again each round: switching the check
// off stops the checks from the next round on, without a restart.
TEST(UpdateAutoCheck, FollowsTheSettingEachRound) {
  // The thread outlives the test: it keeps only what it shares.
  static tvltest::TempDir* dir = new tvltest::TempDir("auto-check");
  const std::string settings = dir->file("settings.toml");
  auto checks = std::make_shared<std::atomic<int>>(0);
  std::ofstream(settings) << "check_updates = true\n";
  ASSERT_TRUE(spawn_auto_check(dir->path(), [checks] { ++*checks; }, 20ms));
  ASSERT_TRUE(tvltest::app::poll_until([&] { return checks->load() >= 2; }, 30s));
  std::ofstream(settings) << "check_updates = false\n";
  // A round may have read the file just before it changed.
  std::this_thread::sleep_for(100ms);
  int after = checks->load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(checks->load(), after);
}

TEST(UpdateAutoCheck, FetchOptionsTrustTheNamedBundleOnly) {
  ::unsetenv("TVL_UPDATE_CA_FILE");
  EXPECT_FALSE(update_fetch_options().ca_file);
  ::setenv("TVL_UPDATE_CA_FILE", "/tmp/ca.pem", 1);
  EXPECT_EQ(update_fetch_options().ca_file, "/tmp/ca.pem");
  ::unsetenv("TVL_UPDATE_CA_FILE");
  // Connecting and the handshake get the manifest fetch's whole time limit.
  EXPECT_EQ(platform::mac::connect_time_limit(update::kFetchTimeout, update_fetch_options()), update::kFetchTimeout);
}

}  // namespace
}  // namespace tovalo_app::ui
