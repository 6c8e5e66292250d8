// A clean stop holds every change made before it: the final "index.bin"
// names an event id drawn at the stop, after the change loop took in what
// its stream still held, and the next start, however many folders changed
// just before the stop, rescans nothing beyond its own crawl.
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

// A start from the file a clean stop wrote: ready, with what it replayed
// or rescanned in the log.
struct Started {
  std::shared_ptr<EngineState> state;
  size_t rescans = 0;
};

class CleanStopTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()).string() + "/root";
    for (int i = 0; i < kFolders; ++i) fs::create_directories(folder(i));
    paths_.data_dir = tmp_.path() + "/data";
    fs::create_directories(paths_.data_dir);
    ::setenv("TVL_ROOTS", root_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TVL_ROOTS"); }

  // Enough folders that changes in most of them are more than a replay
  // diffs one by one.
  static constexpr int kFolders = 300;
  std::string folder(int i) const { return root_ + "/t/d" + std::to_string(i); }

  // Starts, waits for ready, and counts the full rescans the start made.
  Started start() {
    util::log::Capture log;
    Started s{std::make_shared<EngineState>()};
    EXPECT_TRUE(cold_start(s.state, paths_));
    EXPECT_TRUE(tvltest::eventually([&] { return s.state->state_word() == "ready"; }));
    s.rescans = log.count_containing("全量重扫");
    return s;
  }
  void stop(Started& s) {
    EXPECT_TRUE(stop_response(*s.state, paths_).ok);
    tvltest::stop_loops(s.state);
  }
  // A new file in each of the first `n` folders.
  void change(int n, const std::string& name) {
    for (int i = 0; i < n; ++i) std::ofstream(folder(i) + "/" + name) << "x";
    changed_at_ = engine::fsevents::current_event_id();
  }
  // Until the clock is 0.3 s past the last change: a stop then is one a
  // person makes right after a large copy, and the folders' times are
  // plainly before the stop (the kernel stamps them from a clock that lags
  // by a tick).
  void a_moment_after_the_change() {
    ASSERT_TRUE(tvltest::eventually(
        [&] { return engine::fsevents::current_event_id() > changed_at_ + 300'000'000; }));
  }

  tvltest::TempDir tmp_{"cleanstop"};
  std::string root_;
  client::DaemonPaths paths_;
  uint64_t changed_at_ = 0;
};

// Changes in every folder, taken in, then a stop at once: the final write
// holds them, and the next start has nothing to look at again.
TEST_F(CleanStopTree, AStopRightAfterChangesInMostFoldersLeavesTheNextStartNothingToRescan) {
  for (int share : {100, 40}) {
    SCOPED_TRACE(share);
    const int n = kFolders * share / 100;
    const std::string name = "new" + std::to_string(share) + ".txt";
    Started first = start();
    change(n, name);
    ASSERT_TRUE(tvltest::eventually([&] { return live_named(*first.state, name) == static_cast<uint64_t>(n); }));
    a_moment_after_the_change();
    stop(first);
    Started next = start();
    EXPECT_EQ(next.rescans, 0u);
    EXPECT_EQ(live_named(*next.state, name), static_cast<uint64_t>(n));
    stop(next);
  }
}

// A start that had to rescan (most folders changed while it was down)
// writes what the rescan found: a quiet restart right after it replays
// nothing again. The start's own crawl is that rescan: no second one
// follows it.
TEST_F(CleanStopTree, AQuietRestartAfterAStartThatRescannedRescansNothing) {
  Started first = start();
  stop(first);
  change(kFolders, "while-down.txt");
  Started rescanned = start();
  EXPECT_EQ(rescanned.rescans, 0u);
  EXPECT_EQ(live_named(*rescanned.state, "while-down.txt"), static_cast<uint64_t>(kFolders));
  a_moment_after_the_change();
  stop(rescanned);
  Started quiet = start();
  EXPECT_EQ(quiet.rescans, 0u);
  EXPECT_EQ(live_named(*quiet.state, "while-down.txt"), static_cast<uint64_t>(kFolders));
  stop(quiet);
}

}  // namespace
}  // namespace tovalo::daemon
