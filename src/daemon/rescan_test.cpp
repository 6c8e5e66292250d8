// What a rescan leaves the daemon with once its crawl is done.
#include "daemon/rescan.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "daemon/folder_map.h"
#include "daemon/write_policy.h"
#include "engine/persist/persist.h"
#include "testing/daemon_tree.h"
#include "testing/disk_fakes.h"

namespace tovalo::daemon {
namespace {

namespace fs = std::filesystem;

class RescanTest : public tvltest::SmallTreeTest {
 protected:
  RescanTest() : SmallTreeTest("rescan") {}

  // The paths of the held index's live entries.
  static std::set<std::string> names(EngineState& state) {
    std::shared_lock lock(state.index_mu);
    std::set<std::string> out;
    engine::index::Index* idx = owned_of(state.index);
    if (!idx) return out;
    auto entries = idx->entries();
    for (uint32_t i = 0; i < entries.size(); ++i) {
      if (entries[i].is_removed()) continue;
      std::string path(idx->display_name(i));
      for (uint32_t p = entries[i].parent; p != engine::entry::kNoParent; p = entries[p].parent)
        path = std::string(idx->display_name(p)) + "/" + path;
      out.insert(path);
    }
    return out;
  }

};

// A rescan takes its crawl's own folder map when the crawl's paths are the
// map's keys, and makes one otherwise: either way the map is the one a
// rebuild of the new index makes, names that are not UTF-8 included.
TEST_F(RescanTest, ARescanLeavesTheFolderMapARebuildWouldMake) {
  fs::create_directories(root_ + "/sub/deeper/deepest");
  fs::create_directories(root_ + "/caf\xff/inner");
  std::ofstream(root_ + "/caf\xff/inner/gamma.txt") << "z";
  const std::string link = dir_.file("link");
  fs::create_directory_symlink(root_, link);
  auto mapping = [](const engine::scanner::DirMap& map) {
    std::vector<std::pair<std::string, uint32_t>> out;
    map.for_each([&](std::string_view key, uint32_t entry) { out.emplace_back(std::string(key), entry); });
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const std::string& root : {root_, link}) {
    SCOPED_TRACE(root);
    EngineState state;
    state.roots = {root};
    degrade_and_rescan(state, paths_);
    std::shared_lock ilock(state.index_mu);
    engine::index::Index* idx = owned_of(state.index);
    ASSERT_NE(idx, nullptr);
    const auto built = mapping(build_dir_map(state, *idx));
    std::lock_guard mlock(state.dir_map_mu);
    EXPECT_EQ(mapping(state.dir_map), built);
    EXPECT_EQ(built.size(), 6u);  // the root and five folders below it
  }
}

// A crawl that cannot finish (memory runs out listing a folder, a worker
// fails) is not the disk: the rescan keeps the index it had, with the ids
// it reflects, writes nothing shorter, and the engine reads "degraded"
// with why until a rescan that finishes.
TEST_F(RescanTest, ARescanWhoseCrawlCannotFinishKeepsTheIndexItHadAndSaysWhy) {
  fs::create_directories(root_ + "/other");
  std::ofstream(root_ + "/other/delta.txt") << "d";
  struct Case {
    const char* what;
    std::string folder;  // whose listing fails
    bool out_of_memory;
  };
  const Case cases[] = {
      {"a subfolder out of memory", root_ + "/sub", true},
      {"the root out of memory", root_, true},
      {"a worker's own fault", root_ + "/sub", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineState state;
    state.roots = {root_};
    ASSERT_TRUE(degrade_and_rescan(state, paths_));
    const std::set<std::string> before = names(state);
    ASSERT_TRUE(before.contains(root_ + "/other/delta.txt"));
    ASSERT_TRUE(before.contains(root_ + "/sub/alpha.txt"));
    const uint64_t built = state.built_at.load(), applied = state.applied_event_id.load();
    auto file = engine::persist::load_mmap(paths_.index_file());
    ASSERT_TRUE(file);
    const uint32_t on_disk = (*file)->size();
    file = {};

    // An exclusion the rescan was to apply, and a fault on its way.
    state.config.excluded = {root_ + "/other"};
    tvltest::HookedDisk disk;
    disk.before_open = [&](const std::string& p) {
      if (p != c.folder) return;
      if (c.out_of_memory) throw std::bad_alloc();
      throw std::runtime_error("injected");
    };
    state.disk = &disk;
    auto done = degrade_and_rescan(state, paths_);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().to_string().find("未能读完"), std::string::npos) << done.error().to_string();

    EXPECT_EQ(names(state), before);
    EXPECT_EQ(state.built_at.load(), built);
    EXPECT_EQ(state.applied_event_id.load(), applied);
    EXPECT_EQ(state.state_word(), "degraded");
    const auto gaps = state.follow_gaps();
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].path, root_);
    EXPECT_TRUE(gaps[0].reason.starts_with("全量重扫未能完成(")) << gaps[0].reason;
    // Whatever is written now is the index it had.
    state.pending_changes = 1;
    flush(state, paths_, true);
    file = engine::persist::load_mmap(paths_.index_file());
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->size(), on_disk);
    EXPECT_EQ((*file)->meta().excludes, std::vector<std::string>{});
    file = {};

    // The next rescan that finishes lifts it, with the exclusion applied.
    state.disk = &util::fs::disk();
    ASSERT_TRUE(degrade_and_rescan(state, paths_));
    EXPECT_EQ(state.state_word(), "ready");
    EXPECT_TRUE(state.follow_gaps().empty());
    EXPECT_FALSE(names(state).contains(root_ + "/other/delta.txt"));
    EXPECT_TRUE(names(state).contains(root_ + "/sub/alpha.txt"));
  }
}

// What an unfinished rescan was for (an exclusion change, lost events) is
// met only by a rescan that started after it: one that started before and
// finishes later swaps its index in and still leaves the engine degraded.
TEST_F(RescanTest, OnlyARescanStartedAfterAnUnfinishedOneLiftsIt) {
  EngineState state;
  state.roots = {root_};
  tvltest::HookedDisk disk;
  // 0: the first rescan is held at its root; 1: the second runs and fails
  // in "sub"; 2: the first goes on.
  std::atomic<int> phase{0};
  std::atomic<bool> held{false};
  disk.before_open = [&](const std::string& p) {
    if (p == root_ && !held.exchange(true)) {
      while (phase.load() < 2) std::this_thread::yield();
    }
    if (p == root_ + "/sub" && phase.load() == 1) throw std::bad_alloc();
  };
  state.disk = &disk;
  util::Status first;
  std::thread earlier([&] { first = degrade_and_rescan(state, paths_); });
  while (!held.load()) std::this_thread::yield();
  phase = 1;
  EXPECT_FALSE(degrade_and_rescan(state, paths_));
  phase = 2;
  earlier.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(names(state).contains(root_ + "/sub/alpha.txt"));
  EXPECT_EQ(state.state_word(), "degraded");
  ASSERT_EQ(state.follow_gaps().size(), 1u);
  ASSERT_TRUE(degrade_and_rescan(state, paths_));
  EXPECT_EQ(state.state_word(), "ready");
  EXPECT_TRUE(state.follow_gaps().empty());
}

}  // namespace
}  // namespace tovalo::daemon
