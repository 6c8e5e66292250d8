// What a damaged index file, a killed write and a failing disk leave the
// daemon with: a rebuild, a swept data directory, and writes that back off
// without losing their pending changes.
#include "daemon/write_policy.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "testing/poll.h"

#include "daemon/cold_start.h"
#include "daemon/dispatch.h"
#include "testing/daemon_tree.h"
#include "testing/persist_fixtures.h"
#include "util/log.h"

namespace tovalo::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WritePolicyTest : public tvltest::SmallTreeTest {
 protected:
  WritePolicyTest() : SmallTreeTest("persist") {}

  // The root's whole crawl as the state's owned index.
  void own_scan(EngineState& state) {
    state.roots = {root_};
    auto scan = engine::scanner::scan_roots(state.roots, {}, 2);
    ASSERT_TRUE(scan);
    state.index = std::make_unique<engine::index::Index>(std::move(scan->index));
    state.index_complete = true;
  }

  bool wait_state(EngineState& s, const char* word) {
    for (int i = 0; i < 2000; ++i) {
      if (s.state_word() == word) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

};

TEST_F(WritePolicyTest, DamagedDeepChainFileEndsInARebuild) {
  // The file loads (its sections fit), but its folder chain would cost
  // gigabytes as an owned index: cold start only answers from the mapped
  // file while its crawl builds from the disk, and never follows the chain.
  tvltest::write_bytes(paths_.index_file(), tvltest::deep_chain_file(70'000));
  ::setenv("TVL_ROOTS", root_.c_str(), 1);
  auto state = std::make_shared<EngineState>();
  util::log::Capture log;
  ASSERT_TRUE(cold_start(state, paths_).has_value());
  {
    std::shared_lock lock(state->index_mu);
    ASSERT_NE(owned_of(state->index), nullptr);
    // The root, "sub", "alpha.txt" and "beta.txt".
    EXPECT_EQ(live_count(state->index), 4u);
  }
  EXPECT_TRUE(wait_state(*state, "ready")) << state->state_word();
  EXPECT_EQ(log.count_containing("索引文件的文件夹路径超出"), 0u);
  // The rebuilt index replaced the damaged file (written once "ready" is
  // said).
  auto rebuilt = [&] {
    auto v = engine::persist::load_mmap(paths_.index_file());
    return v && (*v)->size() == 4u;
  };
  EXPECT_TRUE(tvltest::eventually(rebuilt));
  state->shutdown.store(true);
}

TEST_F(WritePolicyTest, TemporariesOfDeadWritersAreSwept) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child), self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool dir;
    bool swept;
  };
  const Case cases[] = {
      {"index.bin." + dead + ".0.tmp", false, true},
      {"index.bin." + dead + ".17.tmp", false, true},
      {"config.toml." + dead + ".2.tmp", false, true},
      {"index.bin." + self + ".3.tmp", false, false},  // this process: maybe a write in progress
      {"index.bin.1.0.tmp", false, true},              // pid 1 lives, but writes no index here
      {"index.bin." + dead + ".x.tmp", false, false},
      {"index.bin." + dead + ".0.tmp.bak", false, false},
      {"notes." + dead + ".0.tmp", false, false},
      {"index.bin." + dead + ".9.tmp", true, false},  // not a plain file
      {"index.bin", false, false},
      {"index.gaps." + dead + ".1.tmp", false, true},
      {"index.gaps", false, false},
  };
  for (const auto& c : cases) {
    if (c.dir)
      fs::create_directory(paths_.data_dir + "/" + c.name);
    else
      std::ofstream(paths_.data_dir + "/" + c.name) << "partial";
  }
  EXPECT_EQ(sweep_stale_temps(paths_.data_dir), 5u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(paths_.data_dir + "/" + c.name), !c.swept) << c.name;
  EXPECT_EQ(sweep_stale_temps(dir_.file("nowhere")), 0u);
}

TEST_F(WritePolicyTest, FailingPersistBacksOffAndKeepsPendingChanges) {
  EngineState state;
  ASSERT_NO_FATAL_FAILURE(own_scan(state));
  client::DaemonPaths gone{dir_.file("missing/data")};
  util::log::Capture log;

  state.pending_changes = 5;
  flush(state, gone);
  EXPECT_EQ(state.pending_changes.load(), 5u);
  EXPECT_EQ(state.persist_backoff, std::chrono::steady_clock::duration(1s));
  EXPECT_EQ(log.count_containing("落盘失败"), 1u);
  // Within the back-off nothing is tried: no file is built, nothing logged.
  for (int i = 0; i < 10; ++i) flush(state, gone);
  EXPECT_EQ(log.count_containing("落盘失败"), 1u);
  EXPECT_EQ(state.pending_changes.load(), 5u);
  // Each failure doubles the wait, up to a minute.
  const std::chrono::seconds want[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (auto w : want) {
    flush(state, gone, true);
    EXPECT_EQ(state.persist_backoff, std::chrono::steady_clock::duration(w));
  }
  EXPECT_EQ(state.pending_changes.load(), 5u);
  // A failure with nothing counted still leaves the change loop a reason to
  // come back (a rescan's index, say, is not yet on disk).
  state.pending_changes = 0;
  flush(state, gone, true);
  EXPECT_EQ(state.pending_changes.load(), 1u);
  // Once the disk takes it, the back-off is gone.
  flush(state, paths_, true);
  EXPECT_EQ(state.pending_changes.load(), 0u);
  EXPECT_EQ(state.persist_backoff, std::chrono::steady_clock::duration::zero());
  EXPECT_TRUE(engine::persist::load_mmap(paths_.index_file()).has_value());
}

// Memory too short to make the file is a write that failed, as a full disk
// is: the caller goes on (a rescan to its end, the change loop to its next
// batch) and the changes stay pending for the next try.
TEST_F(WritePolicyTest, AWriteThatRunsOutOfMemoryBacksOffAndKeepsItsChanges) {
  EngineState state;
  ASSERT_NO_FATAL_FAILURE(own_scan(state));
  state.pending_changes = 4;
  state.on_persist_copied = [] { throw std::bad_alloc(); };
  util::log::Capture log;
  EXPECT_NO_THROW(flush(state, paths_));
  EXPECT_EQ(state.pending_changes.load(), 4u);
  EXPECT_EQ(state.persist_backoff, std::chrono::steady_clock::duration(1s));
  EXPECT_EQ(log.count_containing("落盘失败"), 1u);
  EXPECT_FALSE(fs::exists(paths_.index_file()));
  // The lock is free again: the next write goes through.
  state.on_persist_copied = nullptr;
  flush(state, paths_, true);
  EXPECT_EQ(state.pending_changes.load(), 0u);
  EXPECT_TRUE(engine::persist::load_mmap(paths_.index_file()).has_value());
}

TEST_F(WritePolicyTest, AFlushWaitingForThePersistLockWritesNothingOnceStopped) {
  EngineState state;
  ASSERT_NO_FATAL_FAILURE(own_scan(state));
  state.pending_changes = 5;
  std::thread waiting;
  {
    // The stop's final write holds the lock; the change loop's flush waits
    // for it, and the process ends once the stop is answered.
    std::lock_guard plock(state.persist_lock);
    waiting = std::thread([&] { flush(state, paths_); });
    state.shutdown.store(true);
  }
  waiting.join();
  EXPECT_FALSE(fs::exists(paths_.index_file()));
  for (const auto& e : fs::directory_iterator(paths_.data_dir)) ADD_FAILURE() << e.path();
}

TEST_F(WritePolicyTest, ChangesGoInWhileAWriteMakesTheFile) {
  EngineState state;
  ASSERT_NO_FATAL_FAILURE(own_scan(state));
  const uint32_t copied = owned_of(state.index)->size();
  state.pending_changes = 3;
  bool took = false;
  state.on_persist_copied = [&] {
    // The change loop's write lock, from the writing thread itself: it is
    // free while the file is made, flushed and renamed.
    took = state.index_mu.try_lock();
    if (!took) return;
    ASSERT_TRUE(owned_of(state.index)->insert("late.txt", 0, 0));
    state.pending_changes.fetch_add(1);
    state.index_mu.unlock();
  };
  flush(state, paths_);
  EXPECT_TRUE(took);
  // The file is the index as copied; the change made meanwhile is still
  // pending, so the next write takes it.
  auto file = engine::persist::load_mmap(paths_.index_file());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)->size(), copied);
  EXPECT_EQ(state.pending_changes.load(), 1u);
  state.on_persist_copied = nullptr;
  flush(state, paths_);
  file = engine::persist::load_mmap(paths_.index_file());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)->size(), copied + 1);
  EXPECT_EQ(state.pending_changes.load(), 0u);
}

}  // namespace
}  // namespace tovalo::daemon
