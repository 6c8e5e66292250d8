// A clean stop vouches for every change made before it: the final
// "index.bin" names an event id drawn at the stop, after the change loop
// took in what its stream still held, so the next start replays nothing
// older, however many folders changed just before the last event.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/cold_start.h"
#include "daemon/dispatch.h"
#include "daemon/write_policy.h"
#include "engine/fsevents/fsevents.h"
#include "engine/persist/persist.h"
#include "testing/daemon_loops.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"
#include "util/log.h"

namespace tovalo::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

uint64_t live_named(EngineState& state, std::string_view name) {
  std::shared_lock lock(state.index_mu);
  const engine::index::IndexView* view = view_of(state.index);
  if (!view) return 0;
  uint64_t n = 0;
  auto entries = view->entries();
  for (uint32_t i = 0; i < entries.size(); ++i)
    if (!entries[i].is_removed() && view->display_name(i) == name) ++n;
  return n;
}

TEST(CleanStop, TheFinalWriteNamesAnIdDrawnAtTheStopAndTheNextStartRescansNothing) {
  tvltest::TempDir tmp("cleanstop");
  const std::string root = fs::canonical(tmp.path()).string() + "/root";
  fs::create_directories(root + "/docs");
  client::DaemonPaths paths;
  paths.data_dir = tmp.path() + "/data";
  fs::create_directories(paths.data_dir);
  ::setenv("TVL_ROOTS", root.c_str(), 1);
  {
    auto state = std::make_shared<EngineState>();
    ASSERT_TRUE(cold_start(state, paths));
    ASSERT_TRUE(tvltest::eventually([&] { return state->state_word() == "ready"; }));
    // A burst of new folders, every one of which the stream reports.
    for (int i = 0; i < 40; ++i) {
      const std::string d = root + "/burst/d" + std::to_string(i);
      fs::create_directories(d);
      std::ofstream(d + "/burst.txt") << "x";
    }
    ASSERT_TRUE(tvltest::eventually([&] { return live_named(*state, "burst.txt") == 40; }));
    const uint64_t before_stop = engine::fsevents::current_event_id();
    auto stopped = stop_response(*state, paths);
    EXPECT_TRUE(stopped.ok);
    tvltest::stop_loops(state);
    auto file = engine::persist::load_mmap(paths.index_file());
    ASSERT_TRUE(file);
    // Not the last event's id, which came before `before_stop`.
    EXPECT_GT((*file)->meta().event_id, before_stop);
  }
  util::log::Capture log;
  auto state = std::make_shared<EngineState>();
  ASSERT_TRUE(cold_start(state, paths));
  ASSERT_TRUE(tvltest::eventually([&] { return state->state_word() == "ready"; }));
  EXPECT_EQ(live_named(*state, "burst.txt"), 40u);
  EXPECT_EQ(log.count_containing("转全量重扫"), 0u);
  tvltest::stop_loops(state);
  ::unsetenv("TVL_ROOTS");
}

}  // namespace
}  // namespace tovalo::daemon
