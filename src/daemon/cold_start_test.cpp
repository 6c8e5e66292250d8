#include "daemon/cold_start.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/dispatch.h"
#include "testing/temp_dir.h"

namespace tovalo::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// While the first crawl runs a search answers "warming", never an empty
// answer from an index that holds only its roots.
TEST(ColdStart, FirstCrawlAnswersWarmingUntilItsRecordsAreIn) {
  tvltest::TempDir tmp("cold");
  const std::string root = tmp.path() + "/root";
  for (int d = 0; d < 60; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < 200; ++f) std::ofstream(dir + "/f" + std::to_string(f));
  }
  std::ofstream(root + "/needle.txt");
  client::DaemonPaths paths;
  paths.data_dir = tmp.path() + "/data";
  fs::create_directories(paths.data_dir);
  ::setenv("TVL_ROOTS", root.c_str(), 1);
  auto state = std::make_shared<EngineState>();
  std::thread starter([&] { (void)cold_start(state, paths); });
  int warming = 0, empty = 0, found = 0;
  for (auto until = std::chrono::steady_clock::now() + 60s; found == 0 && std::chrono::steady_clock::now() < until;) {
    auto r = run_query(protocol::request::Query{1, "needle", 10, {}, {}}, *state);
    if (auto* e = std::get_if<protocol::response::Error>(&r)) {
      EXPECT_EQ(e->code, "warming");
      ++warming;
    } else if (std::get<protocol::response::Query>(r).total == 0) {
      ++empty;
    } else {
      ++found;
    }
  }
  starter.join();
  ::unsetenv("TVL_ROOTS");
  EXPECT_EQ(found, 1);
  EXPECT_EQ(empty, 0);
  state->shutdown = true;
}

}  // namespace
}  // namespace tovalo::daemon
