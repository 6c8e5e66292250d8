// The volume monitor on an in-process engine state, with tmpfs mounts in a
// temporary volume folder standing in for removable disks.
#include "daemon/volumes/volumes.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/change_loop.h"
#include "daemon/folder_map.h"
#include "daemon/rescan.h"
#include "daemon/write_policy.h"
#include "engine/persist/persist.h"
#include "engine/scanner/scanner.h"
#include "testing/disk_fakes.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"
#include "testing/tmpfs.h"
#include "util/log.h"
#include "util/paths.h"

namespace tovalo::daemon::volumes {
namespace {

namespace fs = std::filesystem;

class VolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::make_unique<tvltest::TempDir>("vol");
    vols_ = base_->path() + "/v";
    home_ = base_->path() + "/h";
    fs::create_directories(vols_);
    fs::create_directories(home_ + "/docs");
    std::ofstream(home_ + "/docs/notes.txt") << "x";
    if (const char* old = std::getenv("TVL_VOLUMES_DIR")) old_env_ = old;
    ::setenv("TVL_VOLUMES_DIR", vols_.c_str(), 1);
    paths_.data_dir = base_->path() + "/data";
    fs::create_directories(paths_.data_dir);
    state_ = std::make_shared<EngineState>();
    state_->config = engine::config::Config{{}, true, {}};
    state_->roots = {home_};
    auto scan = engine::scanner::scan_roots(state_->roots, {}, 2);
    ASSERT_TRUE(scan);
    state_->index = std::make_unique<engine::index::Index>(std::move(scan->index));
    state_->index_complete = true;
    rebuild_dir_map(*state_);
  }

  void TearDown() override {
    engine::fsevents::inotify::refuse_instances_for_tests(0);
    state_->on_mount_step = nullptr;
    state_->disk = &util::fs::disk();
    {
      // The volumes' threads end with their streams instead of starting
      // them again.
      std::lock_guard lock(state_->volume_streams_mu);
      state_->volume_loops.clear();
      state_->volume_streams.clear();
    }
    mounts_.clear();  // unmounted before their folder goes
    if (old_env_)
      ::setenv("TVL_VOLUMES_DIR", old_env_->c_str(), 1);
    else
      ::unsetenv("TVL_VOLUMES_DIR");
    base_.reset();
  }

  // Mounts a tmpfs volume `name` holding `files` (relative paths); skips the
  // test where mounting is not permitted.
  std::string mount(const std::string& name, std::initializer_list<const char*> files = {}) {
    auto m = std::make_unique<tvltest::TmpfsMount>(vols_ + "/" + name);
    if (!m->mounted()) return {};
    for (const char* f : files) {
      fs::path p = m->path() + "/" + f;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "x";
    }
    mounts_.push_back(std::move(m));
    return mounts_.back()->path();
  }

  bool can_mount() {
    denied_ = tvltest::mount_denied(base_->path());
    return !denied_;
  }

  // Live entries whose full path lies at or below `prefix`.
  size_t entries_under(const std::string& prefix) {
    std::shared_lock lock(state_->index_mu);
    const engine::index::Index* idx = owned_of(state_->index);
    if (!idx) return 0;
    size_t n = 0;
    for (uint32_t i = 0; i < idx->size(); ++i)
      if (!idx->entries()[i].is_removed() && util::paths::starts_with(idx->full_path(i), prefix)) ++n;
    return n;
  }

  bool is_root(const std::string& r) {
    auto roots = state_->roots_copy();
    return std::find(roots.begin(), roots.end(), r) != roots.end();
  }

  // Whether status shows the stream of `r` down.
  bool shown_down(const std::string& r) {
    for (const protocol::Gap& g : state_->follow_gaps())
      if (g.path == r && g.reason == kStreamDownReason) return true;
    return false;
  }

  // Whether a file made in the volume now is indexed through its stream.
  bool followed(const std::string& file) {
    std::ofstream(file) << "x";
    return tvltest::eventually([&] { return entries_under(file) == 1; });
  }

  bool has_stream(const std::string& r) {
    std::lock_guard lock(state_->volume_streams_mu);
    return state_->volume_streams.contains(r);
  }

  // The disk as the crawls see it; outlives the state that points to it.
  tvltest::HookedDisk hooked_;
  std::unique_ptr<tvltest::TempDir> base_;
  std::string vols_, home_;
  std::optional<std::string> old_env_;
  std::optional<std::string> denied_;
  client::DaemonPaths paths_;
  std::shared_ptr<EngineState> state_;
  std::vector<std::unique_ptr<tvltest::TmpfsMount>> mounts_;
};

#define SKIP_UNLESS_MOUNTING()             \
  do {                                     \
    if (!can_mount()) GTEST_SKIP() << *denied_; \
  } while (0)

TEST_F(VolumesTest, VolumeRootOfFollowsTheVolumeFolder) {
  EXPECT_EQ(volume_root_of(vols_ + "/Disk/a/b"), vols_ + "/Disk");
  EXPECT_EQ(volume_root_of(vols_ + "/Disk"), vols_ + "/Disk");
  EXPECT_EQ(volume_root_of(vols_), std::nullopt);
  EXPECT_EQ(volume_root_of(home_ + "/docs"), std::nullopt);
}

TEST_F(VolumesTest, OnlyLocalMountPointsAreWantedMinusExcludedNames) {
  SKIP_UNLESS_MOUNTING();
  const std::string disk = mount("Disk"), other = mount("Other"), dot = mount(".dot");
  ASSERT_FALSE(disk.empty() || other.empty() || dot.empty());
  fs::create_directory(vols_ + "/Plain");
  tvltest::TmpfsMount outside(base_->path() + "/outside");
  ASSERT_TRUE(outside.mounted());
  fs::create_directory_symlink(outside.path(), vols_ + "/Link");
  fs::create_directory_symlink(disk, vols_ + "/LinkToDisk");

  EXPECT_TRUE(is_local_volume(disk));
  for (const std::string& p : {dot, vols_ + "/Plain", vols_ + "/Link", vols_ + "/LinkToDisk"})
    EXPECT_FALSE(is_local_volume(p)) << p;
  EXPECT_EQ(discover_local_volumes(), (std::vector<std::string>{disk, other}));

  struct Case {
    bool on;
    std::vector<std::string> excluded;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {true, {}, {disk, other}},
      {true, {"Disk"}, {other}},
      {true, {"disk", "Other "}, {disk, other}},  // byte for byte: case and blanks count
      {true, {"Disk", "Other"}, {}},
      {false, {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desired_roots(engine::config::Config{{}, c.on, c.excluded}), c.want) << c.on << " " << c.excluded.size();
}

TEST_F(VolumesTest, PassesMountThenUnmountAndQuietPassesLogNothing) {
  SKIP_UNLESS_MOUNTING();
  const std::string disk = mount("Disk", {"a.txt", "sub/b.txt"});
  ASSERT_FALSE(disk.empty());
  {
    util::log::Capture cap;
    reconcile(state_, paths_);
    EXPECT_EQ(cap.count_containing("[INFO] 卷挂载,开始索引: " + disk), 1u);
    // The root, a.txt, sub and sub/b.txt.
    EXPECT_EQ(cap.count_containing("[INFO] 卷索引完成: " + disk + " 条目 3 条(io_errors 0)"), 1u);
  }
  EXPECT_TRUE(is_root(disk));
  EXPECT_TRUE(has_stream(disk));
  EXPECT_EQ(entries_under(disk), 4u);
  EXPECT_TRUE(fs::exists(paths_.index_file()));
  {
    util::log::Capture cap;
    reconcile(state_, paths_);
    EXPECT_TRUE(cap.lines().empty());
  }
  const uint64_t gen = state_->volume_generation.load();
  ASSERT_TRUE(mounts_.front()->unmount());
  {
    util::log::Capture cap;
    reconcile(state_, paths_);
    EXPECT_EQ(cap.count_containing("[INFO] 卷卸载,清除索引: " + disk), 1u);
    EXPECT_EQ(cap.count_containing("[INFO] 卷清除完成: " + disk + " 条目 4 条"), 1u);
  }
  EXPECT_EQ(state_->volume_generation.load(), gen + 1);
  EXPECT_FALSE(is_root(disk));
  EXPECT_FALSE(has_stream(disk));
  EXPECT_EQ(entries_under(disk), 0u);
  EXPECT_EQ(entries_under(home_), 3u);
}

// Taken away and mounted again between two passes: the path is the same,
// the file system is another, and it replaces the old one's names.
TEST_F(VolumesTest, AVolumeMountedAgainWithinOnePassIsIndexedAfresh) {
  SKIP_UNLESS_MOUNTING();
  const std::string disk = mount("Disk", {"old.txt", "olddir/o.txt"});
  ASSERT_FALSE(disk.empty());
  reconcile(state_, paths_);
  ASSERT_EQ(entries_under(disk + "/old.txt"), 1u);
  ASSERT_TRUE(mounts_.back()->unmount());
  ASSERT_EQ(mount("Disk", {"new.txt"}), disk);
  {
    util::log::Capture cap;
    reconcile(state_, paths_);
    EXPECT_EQ(cap.count_containing("[WARN] 卷已被重新挂载(挂载标识改变),重新索引: " + disk), 1u);
  }
  EXPECT_TRUE(is_root(disk));
  EXPECT_TRUE(has_stream(disk));
  EXPECT_EQ(entries_under(disk + "/old"), 0u);
  EXPECT_EQ(entries_under(disk + "/new.txt"), 1u);
  EXPECT_EQ(entries_under(disk), 2u);
  // The same mount again is left alone.
  util::log::Capture cap;
  reconcile(state_, paths_);
  EXPECT_TRUE(cap.lines().empty());
}

// Its stream lost (an overflow, then no new inotify instance) while the
// volume stays: shown down meanwhile, started again, changes seen again.
TEST_F(VolumesTest, AVolumeStreamThatDiesIsShownDownAndStartedAgain) {
  SKIP_UNLESS_MOUNTING();
  const std::string disk = mount("Disk", {"a.txt"});
  ASSERT_FALSE(disk.empty());
  reconcile(state_, paths_);
  ASSERT_TRUE(has_stream(disk));
  ASSERT_TRUE(followed(disk + "/before.txt"));
  // The stream's own rebuild and the first try to start it again.
  engine::fsevents::inotify::refuse_instances_for_tests(2);
  engine::fsevents::inotify::overflow_next_read_for_tests();
  std::ofstream(disk + "/wake") << "x";
  ASSERT_TRUE(tvltest::eventually([&] { return shown_down(disk); }));
  ASSERT_TRUE(tvltest::eventually([&] { return !shown_down(disk); }));
  EXPECT_TRUE(has_stream(disk));
  EXPECT_TRUE(followed(disk + "/after.txt"));
}

// No stream to begin with (the kernel refused it): indexed, shown down, and
// followed once the stream can be started.
TEST_F(VolumesTest, AVolumeWhoseStreamCannotStartIsShownDownAndRetried) {
  SKIP_UNLESS_MOUNTING();
  const std::string disk = mount("Disk", {"a.txt"});
  ASSERT_FALSE(disk.empty());
  engine::fsevents::inotify::refuse_instances_for_tests(1);
  // Before the volume's thread runs, which starts the stream at once.
  std::optional<bool> down_while_crawled;
  state_->on_mount_step = [&](std::string_view step) {
    if (step == "crawled") down_while_crawled = shown_down(disk);
  };
  reconcile(state_, paths_);
  EXPECT_EQ(entries_under(disk), 2u);
  EXPECT_EQ(down_while_crawled, true);
  ASSERT_TRUE(tvltest::eventually([&] { return !shown_down(disk); }));
  EXPECT_TRUE(has_stream(disk));
  EXPECT_TRUE(followed(disk + "/later.txt"));
  // Unmounted, it is neither shown nor started again.
  ASSERT_TRUE(mounts_.back()->unmount());
  reconcile(state_, paths_);
  EXPECT_FALSE(has_stream(disk));
  EXPECT_FALSE(shown_down(disk));
}

// The monitor's thread dying (here a mount step throws what no pass
// catches) leaves the volumes unfollowed: the engine reads "degraded" and
// status names the volume folder with the reason, not "ready".
TEST_F(VolumesTest, AMonitorThatDiesLeavesTheEngineDegradedAndNamesTheVolumeFolder) {
  SKIP_UNLESS_MOUNTING();
  ASSERT_FALSE(mount("Disk", {"a.txt"}).empty());
  state_->set_state(protocol::State::Ready);
  util::log::Capture log;
  state_->on_mount_step = [](std::string_view step) {
    if (step == "crawled") throw 42;
  };
  ASSERT_TRUE(start_monitor(state_, paths_, {}));
  auto named = [&] {
    for (const protocol::Gap& g : state_->follow_gaps())
      if (g.path == vols_ && g.reason.starts_with("卷监视线程已终止(未知异常)")) return true;
    return false;
  };
  ASSERT_TRUE(tvltest::eventually(named));
  EXPECT_EQ(state_->state_word(), "degraded");
  EXPECT_EQ(log.count_containing("线程 volume-monitor 异常结束: 未知异常"), 1u);
}

// A mount made inside a scan root after the stream started: the pass
// indexes it, and from then on its changes are seen as well.
TEST_F(VolumesTest, AMountInsideAScanRootIsWatchedOnceAPassTakesItIn) {
  SKIP_UNLESS_MOUNTING();
  // The stream's paths are the canonical ones the folder map keys.
  const std::string home = fs::canonical(home_).string();
  state_->roots = {home};
  degrade_and_rescan(*state_, paths_);
  std::set<std::string> known = mounts_inside_roots(*state_);
  const std::string texts[] = {home};
  auto start = [texts] {
    return engine::fsevents::start_stream(texts, engine::fsevents::kFSEventStreamEventIdSinceNow,
                                          engine::fsevents::kFSEventStreamCreateFlagFileEvents, 0.05);
  };
  auto started = start();
  ASSERT_TRUE(started);
  LoopArgs a;
  a.state = state_;
  a.paths = paths_;
  a.stream = std::move(started->first);
  a.rx = std::move(started->second);
  a.restart = [start]() -> std::expected<engine::fsevents::Started, std::string> {
    auto s = start();
    if (!s) return std::unexpected(s.error().to_string());
    return std::move(*s);
  };
  std::thread loop([a = std::move(a)]() mutable { consume_events(std::move(a)); });
  struct Join {
    EngineState& state;
    std::thread& loop;
    ~Join() {
      state.request_shutdown();
      loop.join();
    }
  } join{*state_, loop};

  tvltest::TmpfsMount inner(home + "/docs");
  ASSERT_TRUE(inner.mounted()) << inner.error();
  std::ofstream(home + "/docs/first.txt") << "x";
  util::log::Capture log;
  follow_inner_mounts(*state_, known);
  EXPECT_EQ(entries_under(home + "/docs/first.txt"), 1u);
  EXPECT_EQ(entries_under(home + "/docs/notes.txt"), 0u);
  ASSERT_TRUE(tvltest::eventually([&] { return log.count_containing("重新监视其下: " + home + "/docs") == 1; }));
  EXPECT_TRUE(followed(home + "/docs/later.txt"));
  inner.unmount();
}

TEST_F(VolumesTest, TwoVolumesAppearingTogetherAreMountedInOnePass) {
  SKIP_UNLESS_MOUNTING();
  const std::string a = mount("A", {"x.txt"}), b = mount("B", {"y.txt"});
  ASSERT_FALSE(a.empty() || b.empty());
  reconcile(state_, paths_);
  EXPECT_TRUE(is_root(a) && is_root(b));
  EXPECT_TRUE(has_stream(a) && has_stream(b));
  EXPECT_EQ(entries_under(a) + entries_under(b), 4u);
  // One goes and a new one comes: both in the next pass, the unmount first.
  ASSERT_TRUE(mounts_.front()->unmount());
  const std::string c = mount("C");
  util::log::Capture cap;
  reconcile(state_, paths_);
  auto lines = cap.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "[INFO] 卷卸载,清除索引: " + a);
  EXPECT_EQ(cap.count_containing("[INFO] 卷索引完成: " + c + " 条目 0 条(io_errors 0)"), 1u);
  EXPECT_FALSE(is_root(a));
  EXPECT_TRUE(is_root(b) && is_root(c));
}

TEST_F(VolumesTest, UnwantedRootsInsideVolumesAreUnmountedAndUnmountWaitsForAnOwnedIndex) {
  // Not mounted at all: every root in the volume folder goes at the next
  // pass, a root deeper inside a volume too.
  const std::string deep = vols_ + "/Gone/deep";
  fs::create_directories(deep);
  std::ofstream(deep + "/f.txt") << "x";
  {
    std::lock_guard lock(state_->roots_mu);
    state_->roots.push_back(deep);
  }
  {
    std::unique_lock lock(state_->index_mu);
    auto* idx = owned_of(state_->index);
    std::lock_guard mlock(state_->dir_map_mu);
    const std::string r[] = {deep};
    ASSERT_TRUE(engine::scanner::seed_roots(*idx, state_->dir_map, r));
    auto c = engine::scanner::collect_records(r, {}, 1);
    ASSERT_TRUE(engine::scanner::apply_records(*idx, state_->dir_map, c.records));
  }
  ASSERT_EQ(entries_under(deep), 2u);

  // While the index is not owned the unmount is put off, the generation
  // still moves, and the root stays for the next pass.
  IndexHolder held = std::move(state_->index);
  state_->index = Building{};
  {
    util::log::Capture cap;
    reconcile(state_, paths_);
    EXPECT_EQ(cap.count_containing("[WARN] 卷清除推迟(主索引非可变态),下轮重试"), 1u);
  }
  EXPECT_EQ(state_->volume_generation.load(), 1u);
  EXPECT_TRUE(is_root(deep));
  state_->index = std::move(held);
  reconcile(state_, paths_);
  EXPECT_FALSE(is_root(deep));
  EXPECT_EQ(entries_under(deep), 0u);
  EXPECT_EQ(state_->volume_generation.load(), 2u);
}

TEST_F(VolumesTest, SecondCheckFindingNoOwnedIndexUndoesTheMount) {
  SKIP_UNLESS_MOUNTING();
  const std::string disk = mount("Disk", {"a.txt"});
  ASSERT_FALSE(disk.empty());
  IndexHolder held;
  state_->on_mount_step = ([&](std::string_view step) {
    if (step != "stream") return;
    std::unique_lock lock(state_->index_mu);
    held = std::move(state_->index);
    state_->index = Building{};
  });
  {
    util::log::Capture cap;
    reconcile(state_, paths_);
    EXPECT_EQ(cap.count_containing("[WARN] 卷扫描推迟(主索引非可变态),下轮重试: " + disk), 1u);
    EXPECT_EQ(cap.count_containing("卷索引完成"), 0u);
  }
  EXPECT_FALSE(is_root(disk));
  EXPECT_FALSE(has_stream(disk));
  state_->on_mount_step = nullptr;
  // The index comes back with the root entry seeded before the check; the
  // next mount leaves one root entry, not two.
  state_->index = std::move(held);
  reconcile(state_, paths_);
  EXPECT_TRUE(is_root(disk));
  EXPECT_EQ(entries_under(disk), 2u);
}

TEST_F(VolumesTest, VolumePulledOutDuringItsCrawlLeavesNothing) {
  SKIP_UNLESS_MOUNTING();
  const std::string disk = mount("Disk", {"a.txt", "sub/b.txt", "sub/deeper/c.txt"});
  ASSERT_FALSE(disk.empty());
  hooked_.before_open = [&](const std::string& folder) {
    if (folder == disk + "/sub") ::umount2(disk.c_str(), MNT_DETACH);
  };
  state_->disk = &hooked_;
  {
    util::log::Capture cap;
    reconcile(state_, paths_);
    EXPECT_EQ(cap.count_containing("[WARN] 卷扫描中消失,中止: " + disk), 1u);
    EXPECT_EQ(cap.count_containing("[INFO] 卷卸载,清除索引: " + disk), 1u);
    EXPECT_EQ(cap.count_containing("[INFO] 卷清除完成: " + disk), 1u);
    EXPECT_EQ(cap.count_containing("卷索引完成"), 0u);
  }
  EXPECT_FALSE(is_root(disk));
  EXPECT_FALSE(has_stream(disk));
  EXPECT_EQ(entries_under(disk), 0u);
}

TEST_F(VolumesTest, VolumePulledOutAfterItsLastChunkLeavesNothing) {
  SKIP_UNLESS_MOUNTING();
  const std::string disk = mount("Disk", {"a.txt", "b.txt"});
  ASSERT_FALSE(disk.empty());
  state_->on_mount_step = ([&](std::string_view step) {
    if (step == "chunk") ::umount2(disk.c_str(), MNT_DETACH);
  });
  {
    util::log::Capture cap;
    reconcile(state_, paths_);
    EXPECT_EQ(cap.count_containing("[WARN] 卷扫描中消失,中止: " + disk), 1u);
    EXPECT_EQ(cap.count_containing("[INFO] 卷清除完成: " + disk + " 条目 3 条"), 1u);
    EXPECT_EQ(cap.count_containing("卷索引完成"), 0u);
  }
  EXPECT_FALSE(is_root(disk));
  EXPECT_EQ(entries_under(disk), 0u);
}

TEST_F(VolumesTest, AnUnmountDuringTheCrawlDropsTheRestAndWhatWasApplied) {
  SKIP_UNLESS_MOUNTING();
  const std::string disk = mount("Disk", {"a.txt", "b.txt"});
  ASSERT_FALSE(disk.empty());
  state_->on_mount_step = ([&](std::string_view step) {
    if (step == "chunk") state_->volume_generation.fetch_add(1);
  });
  {
    util::log::Capture cap;
    reconcile(state_, paths_);
    EXPECT_EQ(cap.count_containing("[INFO] 卷扫描世代漂移,放弃本轮残余批次: " + disk), 1u);
    EXPECT_EQ(cap.count_containing("卷索引完成"), 0u);
  }
  // The part already applied is no volume: it goes, and so does the root,
  // so the next pass mounts the volume whole.
  EXPECT_FALSE(is_root(disk));
  EXPECT_FALSE(has_stream(disk));
  EXPECT_EQ(entries_under(disk), 0u);
  state_->on_mount_step = nullptr;
  reconcile(state_, paths_);
  EXPECT_EQ(entries_under(disk), 3u);
}

TEST_F(VolumesTest, IndexReplacedDuringTheCrawlGetsNoneOfItsRecords) {
  SKIP_UNLESS_MOUNTING();
  const std::string disk = mount("Disk", {"a.txt", "sub/b.txt"});
  ASSERT_FALSE(disk.empty());
  // What a rescan does: a new owned index and its folder map, here of the
  // base root alone.
  hooked_.before_open = [&](const std::string& folder) {
    if (folder != disk) return;
    const std::string r[] = {home_};
    auto scan = engine::scanner::scan_roots(r, {}, 1);
    std::unique_lock lock(state_->index_mu);
    state_->index = std::make_unique<engine::index::Index>(std::move(scan->index));
    state_->swapped_rescan += 1;
    rebuild_dir_map_locked(*state_, state_->index);
  };
  state_->disk = &hooked_;
  reconcile(state_, paths_);
  state_->disk = &util::fs::disk();
  EXPECT_FALSE(is_root(disk));
  EXPECT_EQ(entries_under(disk), 0u);
  reconcile(state_, paths_);
  EXPECT_TRUE(is_root(disk));
  EXPECT_EQ(entries_under(disk), 4u);
}

TEST_F(VolumesTest, ChangesDuringTheCrawlAreAppliedOnceAfterIt) {
  SKIP_UNLESS_MOUNTING();
  const std::string disk = mount("Disk", {"a.txt", "sub/b.txt"});
  ASSERT_FALSE(disk.empty());
  // While the crawl runs: one file where the crawl has already been, one
  // where it has not yet been.
  hooked_.before_open = [&](const std::string& folder) {
    if (folder != disk + "/sub") return;
    std::ofstream(disk + "/zqearly.txt") << "x";
    std::ofstream(disk + "/sub/zqlate.txt") << "x";
    // Long enough for a change loop to diff the volume's root meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  };
  state_->disk = &hooked_;
  reconcile(state_, paths_);
  state_->disk = &util::fs::disk();
  auto named = [&](std::string_view name) {
    std::shared_lock lock(state_->index_mu);
    const engine::index::Index* idx = owned_of(state_->index);
    size_t n = 0;
    for (uint32_t i = 0; i < idx->size(); ++i)
      if (!idx->entries()[i].is_removed() && idx->display_name(i) == name) ++n;
    return n;
  };
  for (int i = 0; i < 500 && named("zqearly.txt") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Give the volume's loop time to diff anything else it was told of.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(named("zqearly.txt"), 1u);
  EXPECT_EQ(named("zqlate.txt"), 1u);
  EXPECT_EQ(named("a.txt"), 1u);
  EXPECT_EQ(named("b.txt"), 1u);
  EXPECT_EQ(entries_under(disk), 6u);
}

// A volume folder inside a scan root: the folder that holds the volume is
// diffed by the main loop, which must leave the volume to its own entries.
TEST_F(VolumesTest, AVolumeInsideAScanRootIsNotAddedByTheDiffOfItsFolder) {
  SKIP_UNLESS_MOUNTING();
  const std::string inner = home_ + "/v";
  fs::create_directories(inner);
  ::setenv("TVL_VOLUMES_DIR", inner.c_str(), 1);
  apply_batch(*state_, {home_}, true);
  auto m = std::make_unique<tvltest::TmpfsMount>(inner + "/Disk");
  ASSERT_TRUE(m->mounted());
  const std::string disk = m->path();
  fs::create_directories(disk + "/sub");
  std::ofstream(disk + "/sub/b.txt") << "x";
  mounts_.push_back(std::move(m));
  reconcile(state_, paths_);
  ASSERT_TRUE(is_root(disk));
  EXPECT_EQ(entries_under(disk), 3u);
  apply_batch(*state_, {inner, home_}, true);
  EXPECT_EQ(entries_under(disk), 3u);
}

// A write of "index.bin" while a volume is still being mounted (a flush
// after 10,000 changes, or the last one at a stop) must not name it as
// covered: the next start would trust a part of it.
TEST_F(VolumesTest, AFileWrittenMidMountDoesNotCoverTheVolume) {
  SKIP_UNLESS_MOUNTING();
  const std::string disk = mount("Disk", {"a.txt", "sub/b.txt"});
  ASSERT_FALSE(disk.empty());
  std::vector<std::string> mid_roots;
  state_->on_mount_step = [&](std::string_view step) {
    if (step != "chunk") return;
    flush(*state_, paths_, true);
    auto file = engine::persist::load_mmap(paths_.index_file());
    ASSERT_TRUE(file);
    mid_roots = (*file)->meta().roots;
  };
  reconcile(state_, paths_);
  state_->on_mount_step = nullptr;
  EXPECT_EQ(mid_roots, std::vector<std::string>{home_});
  auto file = engine::persist::load_mmap(paths_.index_file());
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->meta().roots, (std::vector<std::string>{home_, disk}));
}

// A full rescan copies the roots when it starts. A volume mounted while it
// crawls went into the index the rescan replaces: it must be mounted again,
// not left a root with nothing indexed. One unplugged meanwhile must not
// come back with the rescan's entries.
TEST_F(VolumesTest, AVolumeMountedOrUnpluggedDuringARescanEndsAsTheDiskIs) {
  SKIP_UNLESS_MOUNTING();
  const std::string late = mount("Late", {"late.txt", "sub/b.txt"});
  const std::string gone = mount("Gone", {"gone.txt", "sub/c.txt"});
  ASSERT_FALSE(late.empty() || gone.empty());
  // Only Gone is indexed when the rescan starts.
  state_->config.volumes_excluded = {"Late"};
  reconcile(state_, paths_);
  ASSERT_TRUE(is_root(gone));
  state_->config.volumes_excluded = {};

  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, go_on = false;
  std::atomic<bool> armed{true};
  hooked_.before_open = [&](const std::string& folder) {
    if (folder != gone + "/sub" || !armed.exchange(false)) return;
    std::unique_lock lock(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
  };
  state_->disk = &hooked_;
  std::thread rescan([&] { degrade_and_rescan(*state_, paths_); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return reached; }));
  }
  // Meanwhile the monitor mounts Late and sees Gone unplugged.
  for (auto& m : mounts_)
    if (m->path() == gone) m.reset();
  reconcile(state_, paths_);
  ASSERT_TRUE(is_root(late));
  ASSERT_FALSE(is_root(gone));
  {
    std::lock_guard lock(mu);
    go_on = true;
  }
  cv.notify_all();
  rescan.join();

  EXPECT_EQ(entries_under(gone), 0u);
  // Late is missing until then: the index catches up.
  EXPECT_EQ(state_->state_word(), "reconciling");
  // The next pass mounts Late again, whole.
  reconcile(state_, paths_);
  EXPECT_TRUE(is_root(late));
  EXPECT_EQ(entries_under(late), 4u);
  EXPECT_EQ(state_->state_word(), "ready");
}

}  // namespace
}  // namespace tovalo::daemon::volumes
