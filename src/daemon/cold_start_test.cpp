#include "daemon/cold_start.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/dispatch.h"
#include "daemon/gaps_file.h"
#include "daemon/folder_map.h"
#include "daemon/rescan.h"
#include "daemon/write_policy.h"
#include "engine/fsevents/inotify_stream.h"
#include "testing/as_nobody.h"
#include "testing/daemon_loops.h"
#include "testing/disk_fakes.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"
#include "testing/tmpfs.h"
#include "util/log.h"
#include "util/paths.h"

namespace tovalo::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// cold_start leaves its change loop and volume monitor running, each
// holding the state. A test waits for every one of them to let go (their
// streams stopped, their threads joined) before its folders are removed and
// the process ends: otherwise a loop works on a tree being deleted, and a
// thread can still be winding down when the process exits.
using tvltest::StopLoops;

// A first build of TVL_ROOTS once ready, then a clean stop: index.bin
// holds the tree as it is.
void build_and_stop(const client::DaemonPaths& paths) {
  auto state = std::make_shared<EngineState>();
  StopLoops stop{state};
  ASSERT_TRUE(cold_start(state, paths));
  ASSERT_TRUE(tvltest::eventually([&] { return state->state_word() == "ready"; }));
  ASSERT_TRUE(stop_response(*state, paths).ok);
}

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
  StopLoops stop{state};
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
}


// The first build keeps the folder map its crawl made instead of rebuilding
// it; both must give the same keys, also for a name that is not UTF-8, and a
// root reached through a link is keyed by its resolved path either way.
TEST(ColdStart, FirstBuildsFolderMapIsTheOneARebuildMakes) {
  for (bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "root through a link" : "plain root");
    tvltest::TempDir tmp("coldmap");
    const std::string real = fs::canonical(tmp.path()).string() + "/root";
    fs::create_directories(real + "/a/b/c");
    fs::create_directories(real + "/bad\xff/inner");
    fs::create_directories(real + "/e");
    std::ofstream(real + "/a/b/file.txt");
    std::string root = real;
    if (through_link) {
      root = tmp.path() + "/link";
      fs::create_directory_symlink(real, root);
    }
    client::DaemonPaths paths;
    paths.data_dir = tmp.path() + "/data";
    fs::create_directories(paths.data_dir);
    ::setenv("TVL_ROOTS", root.c_str(), 1);
    auto state = std::make_shared<EngineState>();
    StopLoops stop{state};
    ASSERT_TRUE(cold_start(state, paths).has_value());
    ::unsetenv("TVL_ROOTS");
    std::map<std::string, uint32_t> kept, rebuilt;
    {
      std::unique_lock lock(state->index_mu);
      engine::index::Index* idx = owned_of(state->index);
      ASSERT_NE(idx, nullptr);
      engine::scanner::DirMap fresh = build_dir_map(*state, *idx);
      std::lock_guard mlock(state->dir_map_mu);
      state->dir_map.for_each([&](std::string_view k, uint32_t v) { kept.emplace(k, v); });
      fresh.for_each([&](std::string_view k, uint32_t v) { rebuilt.emplace(k, v); });
    }
    EXPECT_EQ(kept, rebuilt);
    EXPECT_EQ(kept.size(), 7u);  // root, a, a/b, a/b/c, bad\xff, bad\xff/inner, e
    EXPECT_TRUE(kept.contains(real + "/bad\xff/inner"));
    EXPECT_TRUE(kept.contains(real + "/a/b/c"));
  }
}

// Files and folders made while a start's crawl runs are all in the index
// once it has caught up, and a folder made then is watched: what is made in
// it after the start arrives too. No replay follows the crawl. The same for
// a first build and for a start from index.bin, whose crawl's index takes
// the mapped file's place.
TEST(ColdStart, ChangesMadeDuringTheStartsCrawlAreAllIndexedAndNewFoldersWatched) {
  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "from index.bin" : "first build");
    tvltest::TempDir tmp("colddur");
    const std::string root = fs::canonical(tmp.path()).string() + "/root";
    for (int d = 0; d < 40; ++d) {
      const std::string dir = root + "/d" + std::to_string(d);
      fs::create_directories(dir + "/sub");
      for (int f = 0; f < 300; ++f) std::ofstream(dir + "/sub/f" + std::to_string(f));
    }
    client::DaemonPaths paths;
    paths.data_dir = tmp.path() + "/data";
    fs::create_directories(paths.data_dir);
    ::setenv("TVL_ROOTS", root.c_str(), 1);
    if (from_file) {
      auto before = std::make_shared<EngineState>();
      ASSERT_TRUE(cold_start(before, paths));
      ASSERT_TRUE(tvltest::eventually([&] { return before->state_word() == "ready"; }));
      ASSERT_TRUE(stop_response(*before, paths).ok);
      tvltest::stop_loops(before);
    }
    auto state = std::make_shared<EngineState>();
    StopLoops stop{state};
    std::atomic<bool> started{false};
    std::thread starter([&] {
      started = true;
      (void)cold_start(state, paths);
    });
    while (!started) std::this_thread::yield();
    // Made while the build runs, in folders listed early and late, a round
    // after another until the build is ready, but no more than a fixed
    // number of rounds: a loaded machine crawls longer, and rounds made for as
    // long as it crawls would give the loop an amount to catch up with that
    // grows with the crawl's length (each round is a folder more to watch and
    // read), slowing the crawl in turn.
    constexpr int kMostRounds = 1000;
    int made = 0;
    for (bool building = true; (building && made < kMostRounds) || made < 40; ++made) {
      const std::string dir = root + "/d" + std::to_string(made % 40);
      std::ofstream(dir + "/zqdur" + std::to_string(made) + ".txt");
      std::ofstream(dir + "/sub/zqdur" + std::to_string(made) + ".txt");
      fs::create_directory(root + "/zqdir" + std::to_string(made));
      building = state->state_word() != "ready";
    }
    starter.join();
    ::unsetenv("TVL_ROOTS");
    // Said once the changes made during the crawl are in.
    EXPECT_TRUE(tvltest::eventually([&] { return state->state_word() == "ready"; }, 60s));
    auto total = [&](const std::string& word) -> uint64_t {
      auto r = run_query(protocol::request::Query{1, word, 10, {}, {}}, *state);
      auto* q = std::get_if<protocol::response::Query>(&r);
      return q ? q->total : 0;
    };
    // Whether the loop has caught up is told by the index's entry count, read
    // under the lock: a search of the whole index at every look would keep
    // the pool busy and hold the loop it waits for back. The searches then
    // check the names.
    auto live = [&]() -> uint64_t {
      std::shared_lock lock(state->index_mu);
      const engine::index::Index* idx = owned_of(state->index);
      return idx ? idx->live() : 0;
    };
    const uint64_t tree = 1 + 40 * 2 + 40 * 300;  // the root, d*, d*/sub, their files
    const uint64_t rounds = static_cast<uint64_t>(made);
    EXPECT_TRUE(tvltest::eventually([&] { return live() == tree + 3 * rounds; }, 60s, 10ms))
        << live() << " entries of " << tree + 3 * rounds;
    EXPECT_EQ(total("zqdur"), 2 * rounds);
    EXPECT_EQ(total("zqdir"), rounds);
    for (int i = 0; i < made; i += 7) std::ofstream(root + "/zqdir" + std::to_string(i) + "/zqlate.txt");
    const uint64_t late = (rounds + 6) / 7;
    EXPECT_TRUE(tvltest::eventually([&] { return live() == tree + 3 * rounds + late; }, 60s, 10ms))
        << live() << " entries of " << tree + 3 * rounds + late;
    EXPECT_EQ(total("zqlate"), late);
    EXPECT_NE(state->state_word(), "reconciling");
  }
}

namespace {

// Every path below `root`, and `root` itself.
std::set<std::string> disk_paths(const std::string& root) {
  std::set<std::string> out{root};
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path().string());
  return out;
}

// Every live entry's path; under the index's lock.
std::set<std::string> indexed_paths(EngineState& state) {
  std::set<std::string> out;
  std::shared_lock lock(state.index_mu);
  const engine::index::IndexView* idx = view_of(state.index);
  if (!idx) return out;
  const auto entries = idx->entries();
  for (uint32_t i = 0; i < entries.size(); ++i)
    if (!entries[i].is_removed()) out.insert(idx->full_path_dyn(i));
  return out;
}

}  // namespace

// What changes while a start's crawl reads the tree is in the index by the
// time the start says "ready": a file made, one renamed and one deleted in
// a folder the crawl has read, a folder made there with a file in it. The
// same for a first build and for a start from index.bin.
TEST(ColdStart, ReadyIsSaidOnceTheChangesMadeDuringTheCrawlAreIn) {
  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "from index.bin" : "first build");
    tvltest::TempDir tmp("coldready");
    const std::string root = fs::canonical(tmp.path()).string() + "/root";
    for (int d = 0; d < 20; ++d) {
      const std::string dir = root + "/d" + std::to_string(d);
      fs::create_directories(dir + "/sub");
      for (int f = 0; f < 5; ++f) std::ofstream(dir + "/sub/f" + std::to_string(f));
    }
    std::ofstream(root + "/old.txt");
    std::ofstream(root + "/gone.txt");
    client::DaemonPaths paths;
    paths.data_dir = tmp.path() + "/data";
    fs::create_directories(paths.data_dir);
    ::setenv("TVL_ROOTS", root.c_str(), 1);
    if (from_file) {
      auto before = std::make_shared<EngineState>();
      ASSERT_TRUE(cold_start(before, paths));
      ASSERT_TRUE(tvltest::eventually([&] { return before->state_word() == "ready"; }));
      ASSERT_TRUE(stop_response(*before, paths).ok);
      tvltest::stop_loops(before);
    }
    // The root is read before any folder below it is opened: the changes
    // come after its listing.
    tvltest::HookedDisk disk;
    std::atomic<bool> changed{false};
    disk.before_open = [&](const std::string& path) {
      if (path == root || !path.starts_with(root + "/d") || changed.exchange(true)) return;
      std::ofstream(root + "/zqmade.txt");
      fs::rename(root + "/old.txt", root + "/zqrenamed.txt");
      fs::remove(root + "/gone.txt");
      fs::create_directory(root + "/zqdir");
      std::ofstream(root + "/zqdir/zqinner.txt");
    };
    auto state = std::make_shared<EngineState>();
    state->disk = &disk;
    // What the index holds when "ready" is first said.
    struct AtReady {
      std::mutex mu;
      std::optional<std::set<std::string>> paths;
    };
    auto at_ready = std::make_shared<AtReady>();
    EngineState* raw = state.get();
    state->on_state = [at_ready, raw](protocol::State s) {
      if (s != protocol::State::Ready) return;
      std::set<std::string> now = indexed_paths(*raw);
      std::lock_guard lock(at_ready->mu);
      if (!at_ready->paths) at_ready->paths = std::move(now);
    };
    StopLoops stop{state};
    ASSERT_TRUE(cold_start(state, paths));
    ::unsetenv("TVL_ROOTS");
    ASSERT_TRUE(tvltest::eventually([&] {
      std::lock_guard lock(at_ready->mu);
      return at_ready->paths.has_value();
    }));
    ASSERT_TRUE(changed.load());
    std::lock_guard lock(at_ready->mu);
    EXPECT_EQ(*at_ready->paths, disk_paths(root));
  }
}

// A folder the crawl has read, moved during the crawl into a folder it has
// not read yet, is met there again: it is followed at its new place, and
// where it is moved back to after that, with what lies below it.
TEST(ColdStart, AFolderMovedDuringTheCrawlIntoAPartNotYetReadIsFollowedThere) {
  for (bool back : {false, true}) {
    SCOPED_TRACE(back ? "moved back" : "moved one way");
    tvltest::TempDir tmp("coldmove");
    const std::string root = fs::canonical(tmp.path()).string() + "/root";
    fs::create_directories(root + "/a/leaf/inner");
    fs::create_directories(root + "/z");
    for (int f = 0; f < 5; ++f) std::ofstream(root + "/a/leaf/inner/f" + std::to_string(f));
    client::DaemonPaths paths;
    paths.data_dir = tmp.path() + "/data";
    fs::create_directories(paths.data_dir);
    ::setenv("TVL_ROOTS", root.c_str(), 1);
    // The move waits, at the opening of z, for the crawl to have read
    // a/leaf (it opens what a/leaf lists); a crawl of one thread cannot,
    // and moves it unread. The stream's records are read only once the
    // folder has been met at its new place (and moved back), as a run loop
    // kept busy by a large crawl would read them.
    engine::fsevents::inotify::hold_reads_for_tests(true);
    struct Release {
      ~Release() { engine::fsevents::inotify::hold_reads_for_tests(false); }
    } release;
    tvltest::HookedDisk disk;
    std::mutex mu;
    std::condition_variable cv;
    bool leaf_read = false;
    std::atomic<bool> moved{false}, met_again{false};
    disk.before_open = [&](const std::string& path) {
      if (path == root + "/a/leaf/inner") {
        std::lock_guard lock(mu);
        leaf_read = true;
        cv.notify_all();
      } else if (path == root + "/z" && !moved.load()) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 5s, [&] { return leaf_read; });
        fs::rename(root + "/a/leaf", root + "/z/leaf");
        moved = true;
      } else if (path == root + "/z/leaf/inner" && !met_again.exchange(true)) {
        if (back) fs::rename(root + "/z/leaf", root + "/a/leaf");
        engine::fsevents::inotify::hold_reads_for_tests(false);
      }
    };
    auto state = std::make_shared<EngineState>();
    state->disk = &disk;
    StopLoops stop{state};
    ASSERT_TRUE(cold_start(state, paths));
    ::unsetenv("TVL_ROOTS");
    ASSERT_TRUE(tvltest::eventually([&] { return state->state_word() == "ready"; }));
    ASSERT_TRUE(moved.load());
    ASSERT_TRUE(met_again.load());
    const std::string leaf = root + (back ? "/a/leaf" : "/z/leaf");
    ASSERT_TRUE(fs::is_directory(leaf + "/inner"));
    EXPECT_TRUE(tvltest::eventually([&] { return indexed_paths(*state) == disk_paths(root); }))
        << "the index is not the disk";
    // Made once quiet: found only if the folders are watched.
    std::ofstream(leaf + "/zqprobe-leaf.txt");
    std::ofstream(leaf + "/inner/zqprobe-inner.txt");
    auto total = [&](const std::string& word) -> uint64_t {
      auto r = run_query(protocol::request::Query{1, word, 10, {}, {}}, *state);
      auto* q = std::get_if<protocol::response::Query>(&r);
      return q ? q->total : 0;
    };
    EXPECT_TRUE(tvltest::eventually([&] { return total("zqprobe") == 2; }, 10s)) << total("zqprobe");
    EXPECT_EQ(indexed_paths(*state), disk_paths(root));
  }
}

// A root and a tmpfs volume in a folder of mounted volumes, with index.bin
// written holding both; `mounting`: the volume was still being mounted when
// the file was written, so the file does not name it among its roots.
struct RootAndVolume {
  tvltest::TempDir tmp{"coldvol"};
  std::string root = tmp.path() + "/root", vols = tmp.path() + "/v";
  std::optional<tvltest::TmpfsMount> disk;
  client::DaemonPaths paths;

  // Empty when a volume can be mounted here, else why not.
  std::optional<std::string> set_up(const std::string& on_volume, bool mounting) {
    if (auto why = tvltest::mount_denied(tmp.path())) return why;
    fs::create_directories(root);
    fs::create_directories(vols);
    std::ofstream(root + "/home.txt");
    disk.emplace(vols + "/Disk");
    if (!disk->mounted()) return "the volume could not be mounted";
    fs::create_directories(fs::path(disk->path() + "/" + on_volume).parent_path());
    std::ofstream(disk->path() + "/" + on_volume);
    paths.data_dir = tmp.path() + "/data";
    fs::create_directories(paths.data_dir);
    ::setenv("TVL_VOLUMES_DIR", vols.c_str(), 1);
    EngineState before;
    before.roots = {root, disk->path()};
    auto scan = engine::scanner::scan_roots(before.roots, {}, 2);
    if (!scan) return "the first crawl failed";
    before.index = std::make_unique<engine::index::Index>(std::move(scan->index));
    before.index_complete = true;
    if (mounting) before.mounting.insert(disk->path());
    flush(before, paths, true);
    return std::nullopt;
  }
  ~RootAndVolume() { ::unsetenv("TVL_VOLUMES_DIR"); }
};

// A file written while a volume was still being mounted names only the
// roots it covers. The next start neither trusts the part of the volume in
// it nor follows the volume as a root: its entries go, and the volume
// monitor mounts it afresh.
TEST(ColdStart, AVolumeTheFileDoesNotCoverIsCrawledAgain) {
  RootAndVolume rv;
  // The file of a daemon stopped mid-mount: the volume's entries, but not
  // the volume among its roots.
  if (auto why = rv.set_up("onvol.txt", true)) GTEST_SKIP() << *why;
  const std::string& root = rv.root;
  const auto& paths = rv.paths;
  auto& disk = *rv.disk;
  ::setenv("TVL_ROOTS", root.c_str(), 1);
  auto state = std::make_shared<EngineState>();
  StopLoops stop{state};
  ASSERT_TRUE(cold_start(state, paths));
  ::unsetenv("TVL_ROOTS");
  ::unsetenv("TVL_VOLUMES_DIR");
  EXPECT_EQ(state->roots_copy(), std::vector<std::string>{root});
  uint64_t on_volume = 0;
  {
    std::shared_lock lock(state->index_mu);
    const engine::index::Index* idx = owned_of(state->index);
    ASSERT_NE(idx, nullptr);
    for (uint32_t i = 0; i < idx->size(); ++i)
      if (!idx->entries()[i].is_removed() && util::paths::starts_with(idx->full_path(i), disk.path())) ++on_volume;
  }
  EXPECT_EQ(on_volume, 0u);
}

// A start that finds the file reflecting other exclusions applies the
// current ones in its own crawl: it says "ready" once, when the index
// reflects them, and never "degraded" on the way, as if something had gone
// wrong.
TEST(ColdStart, AStartFromAFileWithOtherExclusionsIsReadyOnlyWithTheCurrentOnes) {
  tvltest::TempDir tmp("coldex");
  const std::string root = tmp.path() + "/root";
  fs::create_directories(root + "/skip");
  std::ofstream(root + "/skip/hidden.txt");
  std::ofstream(root + "/kept.txt");
  client::DaemonPaths paths;
  paths.data_dir = tmp.path() + "/data";
  fs::create_directories(paths.data_dir);
  {
    EngineState before;
    before.roots = {root};
    auto scan = engine::scanner::scan_roots(before.roots, {}, 2);
    ASSERT_TRUE(scan);
    before.index = std::make_unique<engine::index::Index>(std::move(scan->index));
    before.index_complete = true;
    flush(before, paths, true);
  }
  engine::config::Config cfg;
  cfg.excluded = {root + "/skip"};
  ASSERT_TRUE(engine::config::save(cfg, paths.config_file()));
  struct Seen {
    std::mutex mu;
    std::vector<protocol::State> states;
  };
  auto seen = std::make_shared<Seen>();
  auto state = std::make_shared<EngineState>();
  StopLoops stop{state};
  state->on_state = [seen](protocol::State s) {
    std::lock_guard lock(seen->mu);
    seen->states.push_back(s);
  };
  ::setenv("TVL_ROOTS", root.c_str(), 1);
  ASSERT_TRUE(cold_start(state, paths));
  ::unsetenv("TVL_ROOTS");
  // Said by the change loop once it has applied what the stream reported
  // during the crawl.
  ASSERT_TRUE(tvltest::eventually([&] { return state->state_word() == "ready"; }));
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->states, (std::vector{protocol::State::Reconciling, protocol::State::Ready}));
  }
  std::shared_lock lock(state->index_mu);
  EXPECT_EQ(state->reflected_excludes, cfg.excluded);
  const engine::index::Index* idx = owned_of(state->index);
  ASSERT_NE(idx, nullptr);
  std::set<std::string> names;
  for (uint32_t i = 0; i < idx->size(); ++i)
    if (!idx->entries()[i].is_removed()) names.insert(std::string(idx->display_name(i)));
  EXPECT_TRUE(names.contains("kept.txt"));
  EXPECT_FALSE(names.contains("hidden.txt"));
}

// Every folder changed while the daemon was stopped: the start cannot trust
// the file, and its one crawl is the rescan. Until that crawl is in,
// searches are answered from the file, with the state "reconciling"; then
// "ready" comes before the file is written again (the write only speeds up
// the next start), and the index is the disk's.
TEST(ColdStart, AStartThatMustRescanAnswersFromTheFileUntilItsCrawlIsIn) {
  tvltest::TempDir tmp("coldre");
  const std::string root = fs::canonical(tmp.path()).string() + "/root";
  // More changed folders than a start would diff one by one.
  constexpr int kDirs = 120;
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    fs::create_directories(dir + "/sub");
    for (int f = 0; f < 5; ++f) std::ofstream(dir + "/sub/f" + std::to_string(f));
    std::ofstream(dir + "/zqold" + std::to_string(d) + ".txt");
  }
  client::DaemonPaths paths;
  paths.data_dir = tmp.path() + "/data";
  fs::create_directories(paths.data_dir);
  ::setenv("TVL_ROOTS", root.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(build_and_stop(paths));
  uint64_t file_id = 0;
  {
    auto file = engine::persist::load_mmap(paths.index_file());
    ASSERT_TRUE(file);
    file_id = (*file)->meta().event_id;
  }
  // While stopped: every folder changes; old names go, new ones come, a
  // folder is renamed.
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    fs::remove(dir + "/zqold" + std::to_string(d) + ".txt");
    std::ofstream(dir + "/zqnew" + std::to_string(d) + ".txt");
    std::ofstream(dir + "/sub/zqnew-sub" + std::to_string(d) + ".txt");
  }
  fs::rename(root + "/d3", root + "/d3-renamed");

  // The crawl is held at one folder until the answers from the file are seen.
  tvltest::HookedDisk disk;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  disk.before_open = [&](const std::string& path) {
    if (path != root + "/d7/sub") return;
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  struct Seen {
    std::mutex mu;
    std::vector<protocol::State> states;
    std::vector<uint64_t> file_ids_at_ready;
  };
  auto seen = std::make_shared<Seen>();
  auto state = std::make_shared<EngineState>();
  state->disk = &disk;
  const std::string index_file = paths.index_file();
  state->on_state = [seen, index_file](protocol::State s) {
    std::lock_guard lock(seen->mu);
    seen->states.push_back(s);
    if (s != protocol::State::Ready) return;
    auto file = engine::persist::load_mmap(index_file);
    seen->file_ids_at_ready.push_back(file ? (*file)->meta().event_id : 0);
  };
  StopLoops stop{state};
  std::thread starter([&] { (void)cold_start(state, paths); });
  auto total = [&](const std::string& word) -> std::optional<uint64_t> {
    auto r = run_query(protocol::request::Query{1, word, 100, {}, {}}, *state);
    auto* q = std::get_if<protocol::response::Query>(&r);
    if (!q) return std::nullopt;
    return q->total;
  };
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return held; }));
  }
  // The crawl cannot be in: the answers are the file's.
  EXPECT_EQ(total("zqold"), uint64_t{kDirs});
  EXPECT_EQ(total("zqnew"), 0u);
  EXPECT_EQ(state->state_word(), "reconciling");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  starter.join();
  ::unsetenv("TVL_ROOTS");
  // Said by the change loop once it has applied what the stream reported
  // during the crawl.
  ASSERT_TRUE(tvltest::eventually([&] { return state->state_word() == "ready"; }));
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->states, (std::vector{protocol::State::Reconciling, protocol::State::Ready}));
    EXPECT_EQ(seen->file_ids_at_ready, std::vector<uint64_t>{file_id});
  }
  EXPECT_EQ(total("zqold"), 0u);
  EXPECT_EQ(total("zqnew"), 2u * kDirs);
  // Equal to the disk, name for name.
  std::set<std::string> on_disk{root}, indexed;
  for (const auto& e : fs::recursive_directory_iterator(root)) on_disk.insert(e.path().string());
  {
    std::shared_lock lock(state->index_mu);
    const engine::index::Index* idx = owned_of(state->index);
    ASSERT_NE(idx, nullptr);
    for (uint32_t i = 0; i < idx->size(); ++i)
      if (!idx->entries()[i].is_removed()) indexed.insert(idx->full_path(i));
  }
  EXPECT_EQ(indexed, on_disk);
  // Written after "ready", as the disk is.
  auto written_again = [&] {
    auto written = engine::persist::load_mmap(paths.index_file());
    return written && (*written)->meta().event_id > file_id;
  };
  ASSERT_TRUE(tvltest::eventually(written_again));
  auto written = engine::persist::load_mmap(paths.index_file());
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)->size(), on_disk.size());
}

// The folders the crawl behind "index.bin" could not read are still not
// indexed after a start from the file: status keeps naming them, until the
// next crawl reports its own.
// The folder is refused for real (the tree's owner hides it from itself,
// as root would be let through anything): every diff of the start that
// reads it is refused too, as the crawl was.
TEST(ColdStart, AStartFromTheFileReportsTheGapsOfTheCrawlThatMadeIt) {
  tvltest::TempDir tmp("coldgaps");
  const std::string top = fs::canonical(tmp.path()).string();
  const std::string root = top + "/root";
  fs::create_directories(root + "/secret");
  for (int d = 0; d < 30; ++d) fs::create_directories(root + "/d" + std::to_string(d));
  client::DaemonPaths paths;
  paths.data_dir = top + "/data";
  fs::create_directories(paths.data_dir);
  ASSERT_TRUE(tvltest::give_to_nobody(top));
  const std::string secret = root + "/secret";
  auto shown = [](const std::vector<protocol::Gap>& gaps) {
    std::string out;
    for (const auto& g : gaps) out += "[" + g.path + ": " + g.reason + "]";
    return out;
  };
  auto got = tvltest::as_nobody([&] {
    if (::chmod(secret.c_str(), 0) != 0) return std::string("chmod failed");
    std::string out;
    std::vector<protocol::Gap> crawled;
    {
      EngineState before;
      before.roots = {root};
      // The exclusions a start finds, so that it trusts the file.
      before.config = engine::config::load(paths.config_file());
      degrade_and_rescan(before, paths);
      crawled = before.gaps;
    }
    out += "crawled: " + shown(crawled) + "\n";
    struct stat st {};
    out += fmt::format("gaps file: {:o}\n", ::stat(gaps_file(paths).c_str(), &st) == 0 ? st.st_mode & 0777 : 0);
    ::setenv("TVL_ROOTS", root.c_str(), 1);
    auto state = std::make_shared<EngineState>();
    StopLoops stop{state};
    if (!cold_start(state, paths)) return std::string("cold start failed");
    ::unsetenv("TVL_ROOTS");
    if (!tvltest::eventually([&] { return state->state_word() == "ready"; })) return std::string("never ready");
    {
      std::lock_guard lock(state->gaps_mu);
      out += "started: " + shown(state->gaps) + "\n";
    }
    // A crawl that reads the folder takes its gap away, also from the file.
    if (::chmod(secret.c_str(), 0755) != 0) return std::string("chmod failed");
    degrade_and_rescan(*state, paths);
    {
      std::lock_guard lock(state->gaps_mu);
      out += "rescanned: " + shown(state->gaps) + "\n";
    }
    auto saved = load_gaps(gaps_file(paths));
    if (!saved) return saved.error().to_string();
    out += "saved: " + shown(saved->gaps) + (saved->built_at == state->built_at.load() ? " at the crawl" : " elsewhen");
    return out;
  });
  if (!got) GTEST_SKIP() << "cannot drop privileges to uid 65534 here";
  const std::string gap = "[" + secret + ": Permission denied (os error 13)]";
  EXPECT_EQ(*got, "crawled: " + gap + "\ngaps file: 600\nstarted: " + gap + "\nrescanned: \nsaved:  at the crawl");
}

// A first crawl whose records do not all go in (here: more than the index
// may hold) leaves an index that is searchable for what it has, but not the
// disk's: it is neither called ready nor written, and status says why,
// until a rescan takes the disk in whole.
TEST(ColdStart, AFirstCrawlThatDoesNotAllGoInIsNeitherReadyNorWritten) {
  tvltest::TempDir tmp("coldshort");
  const std::string root = fs::canonical(tmp.path()).string() + "/root";
  for (int d = 0; d < 4; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < 6; ++f) std::ofstream(dir + "/f" + std::to_string(f));
  }
  client::DaemonPaths paths;
  paths.data_dir = tmp.path() + "/data";
  fs::create_directories(paths.data_dir);
  util::log::Capture log;
  ::setenv("TVL_ROOTS", root.c_str(), 1);
  auto state = std::make_shared<EngineState>();
  StopLoops stop{state};
  state->index_limits.max_entries = 10;
  ASSERT_TRUE(cold_start(state, paths));
  ::unsetenv("TVL_ROOTS");
  EXPECT_EQ(log.count_containing("应用扫描结果失败"), 1u);
  auto named = [&] {
    for (const auto& g : state->follow_gaps())
      if (g.path == root && g.reason.starts_with("首次建索引未能收录全部条目(")) return true;
    return false;
  };
  EXPECT_TRUE(named());
  // "building" until the change loop has applied what the stream reported
  // during the crawl.
  EXPECT_TRUE(tvltest::eventually([&] { return state->state_word() != "building"; }));
  EXPECT_EQ(state->state_word(), "degraded");
  EXPECT_FALSE(fs::exists(paths.index_file()));
  {
    std::shared_lock lock(state->index_mu);
    EXPECT_FALSE(state->index_complete);
  }
  // Changes followed meanwhile do not make it whole either.
  flush(*state, paths, true);
  EXPECT_FALSE(fs::exists(paths.index_file()));

  degrade_and_rescan(*state, paths);
  EXPECT_FALSE(named());
  EXPECT_EQ(state->state_word(), "ready");
  EXPECT_TRUE(fs::exists(paths.index_file()));
  EXPECT_EQ(live_count(state->index), 1u + 4 + 24);
}

// A start whose crawl cannot finish (memory runs out listing one folder)
// is not the disk's picture. From index.bin it keeps answering with the
// file's names and writes nothing shorter; a first build, with nothing
// longer to keep, holds what it read but writes none of it. Neither says
// "ready": status names what is missing, and why, until a rescan finishes.
TEST(ColdStart, AStartWhoseCrawlCannotFinishKeepsWhatIsKnownAndSaysWhy) {
  struct Case {
    const char* what;
    bool from_file;
    bool keeps_alpha;           // sub/alpha.txt, below the folder that fails
    const char* gap_under;      // the folder status names, below the root
    const char* reason_prefix;  // and why
  };
  const Case cases[] = {
      {"from index.bin", true, true, "", "全量重扫未能完成("},
      {"first build", false, false, "/sub", "首次建索引未能收录全部条目("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tvltest::TempDir tmp("coldunfin");
    const std::string root = fs::canonical(tmp.path()).string() + "/root";
    fs::create_directories(root + "/sub");
    fs::create_directories(root + "/other");
    std::ofstream(root + "/sub/alpha.txt");
    std::ofstream(root + "/other/beta.txt");
    client::DaemonPaths paths;
    paths.data_dir = tmp.path() + "/data";
    fs::create_directories(paths.data_dir);
    ::setenv("TVL_ROOTS", root.c_str(), 1);
    uint32_t on_disk = 0;
    if (c.from_file) {
      auto before = std::make_shared<EngineState>();
      ASSERT_TRUE(cold_start(before, paths));
      ASSERT_TRUE(tvltest::eventually([&] { return before->state_word() == "ready"; }));
      ASSERT_TRUE(stop_response(*before, paths).ok);
      tvltest::stop_loops(before);
      auto file = engine::persist::load_mmap(paths.index_file());
      ASSERT_TRUE(file);
      on_disk = (*file)->size();
    }
    tvltest::HookedDisk disk;
    std::atomic<bool> failing{true};
    disk.before_open = [&](const std::string& p) {
      if (failing.load() && p == root + "/sub") throw std::bad_alloc();
    };
    auto state = std::make_shared<EngineState>();
    state->disk = &disk;
    StopLoops stop{state};
    ASSERT_TRUE(cold_start(state, paths));
    ::unsetenv("TVL_ROOTS");
    auto total = [&](const std::string& word) -> uint64_t {
      auto r = run_query(protocol::request::Query{1, word, 10, {}, {}}, *state);
      auto* q = std::get_if<protocol::response::Query>(&r);
      return q ? q->total : ~uint64_t{0};
    };
    // A first build is "building" until the change loop has applied what
    // the stream reported during its crawl.
    EXPECT_TRUE(tvltest::eventually([&] { return state->state_word() != "building"; }));
    EXPECT_EQ(state->state_word(), "degraded");
    EXPECT_EQ(total("alpha"), c.keeps_alpha ? 1u : 0u);
    EXPECT_EQ(total("beta"), 1u);
    auto named = [&] {
      for (const auto& g : state->follow_gaps())
        if (g.path == root + c.gap_under && g.reason.starts_with(c.reason_prefix) &&
            g.reason.find("未能读完") != std::string::npos)
          return true;
      return false;
    };
    EXPECT_TRUE(named()) << ::testing::PrintToString(state->follow_gaps().size());
    // Whatever is written now is no shorter than what was known.
    state->pending_changes = 1;
    flush(*state, paths, true);
    if (c.from_file) {
      auto file = engine::persist::load_mmap(paths.index_file());
      ASSERT_TRUE(file);
      EXPECT_EQ((*file)->size(), on_disk);
    } else {
      EXPECT_FALSE(fs::exists(paths.index_file()));
    }

    // A rescan that finishes lifts it.
    failing = false;
    ASSERT_TRUE(degrade_and_rescan(*state, paths));
    EXPECT_FALSE(named());
    EXPECT_EQ(state->state_word(), "ready");
    EXPECT_TRUE(state->follow_gaps().empty());
    EXPECT_EQ(total("alpha"), 1u);
    auto file = engine::persist::load_mmap(paths.index_file());
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->size(), 5u);  // the root, sub, other and their files
  }
}

// A stop while a start from the file still crawls: searches answer from the
// mapped file, which the stop leaves as it is, and both status and the stop
// count the entries found there.
TEST(ColdStart, AStopDuringTheCrawlOfAStartFromTheFileCountsTheFilesEntries) {
  tvltest::TempDir tmp("coldstop");
  const std::string root = fs::canonical(tmp.path()).string() + "/root";
  for (int d = 0; d < 8; ++d) {
    fs::create_directories(root + "/d" + std::to_string(d));
    for (int f = 0; f < 10; ++f) std::ofstream(root + "/d" + std::to_string(d) + "/f" + std::to_string(f));
  }
  client::DaemonPaths paths;
  paths.data_dir = tmp.path() + "/data";
  fs::create_directories(paths.data_dir);
  ::setenv("TVL_ROOTS", root.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(build_and_stop(paths));
  uint32_t in_file = 0;
  {
    auto file = engine::persist::load_mmap(paths.index_file());
    ASSERT_TRUE(file);
    in_file = (*file)->live();
  }
  ASSERT_EQ(in_file, 1u + 8 + 80);

  tvltest::HookedDisk disk;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  disk.before_open = [&](const std::string& path) {
    if (path != root + "/d5") return;
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto state = std::make_shared<EngineState>();
  state->disk = &disk;
  StopLoops stop{state};
  std::thread starter([&] { (void)cold_start(state, paths); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return held; }));
  }
  const protocol::response::Status s = status_response(*state, paths);
  EXPECT_EQ(s.state, "reconciling");
  EXPECT_EQ(s.entry_count, in_file);
  const protocol::response::Stop stopped = stop_response(*state, paths);
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.final_entry_count, in_file);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  starter.join();
  ::unsetenv("TVL_ROOTS");
  auto file = engine::persist::load_mmap(paths.index_file());
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->live(), in_file);
}

// With no stream to follow the roots (the kernel gives no inotify instance),
// the start's rescan makes the index current once, and status names every
// root as indexed and not followed, under "degraded" rather than "ready".
TEST(ColdStart, RootsNoStreamFollowsAreNamedInStatusAndTheEngineIsNotReady) {
  tvltest::TempDir tmp("coldnostream");
  const std::string a = fs::canonical(tmp.path()).string() + "/a", b = fs::canonical(tmp.path()).string() + "/b";
  fs::create_directories(a);
  fs::create_directories(b);
  std::ofstream(a + "/zqa.txt");
  std::ofstream(b + "/zqb.txt");
  client::DaemonPaths paths;
  paths.data_dir = tmp.path() + "/data";
  fs::create_directories(paths.data_dir);
  const std::string roots = a + ":" + b;
  ::setenv("TVL_ROOTS", roots.c_str(), 1);
  auto state = std::make_shared<EngineState>();
  StopLoops stop{state};
  engine::fsevents::inotify::refuse_instances_for_tests(1000);
  util::log::Capture cap;
  const auto started = cold_start(state, paths);
  engine::fsevents::inotify::refuse_instances_for_tests(0);
  ::unsetenv("TVL_ROOTS");
  ASSERT_TRUE(started);
  EXPECT_EQ(cap.count_containing("[ERROR] 建流失败("), 1u);
  auto r = run_query(protocol::request::Query{1, "zq", 10, {}, {}}, *state);
  ASSERT_TRUE(std::holds_alternative<protocol::response::Query>(r));
  EXPECT_EQ(std::get<protocol::response::Query>(r).total, 2u);
  const protocol::response::Status s = status_response(*state, paths);
  EXPECT_EQ(s.state, "degraded");
  std::set<std::string> named;
  for (const auto& g : s.gaps)
    if (g.indexed && g.reason.find("文件系统事件流未能建立") != std::string::npos) named.insert(g.path);
  EXPECT_EQ(named, (std::set<std::string>{a, b}));
}

// A start that throws (memory running out, say) is followed by one rescan
// that makes the index current. Where it threw before any change loop began,
// status names the roots as not followed and the engine reads "degraded";
// where the loop runs already, the roots are followed and nothing is named.
TEST(ColdStart, AStartThatThrowsSaysWhetherTheRootsAreStillFollowed) {
  for (bool loop_began : {false, true}) {
    SCOPED_TRACE(loop_began ? "after the loop began" : "before any loop");
    tvltest::TempDir tmp("coldthrow");
    const std::string root = fs::canonical(tmp.path()).string() + "/root";
    fs::create_directories(root);
    std::ofstream(root + "/zqthrown.txt");
    client::DaemonPaths paths;
    paths.data_dir = tmp.path() + "/data";
    fs::create_directories(paths.data_dir);
    ::setenv("TVL_ROOTS", root.c_str(), 1);
    auto state = std::make_shared<EngineState>();
    StopLoops stop{state};
    util::log::Capture cap;
    start_or_fall_back(*state, paths, [&]() -> util::Status {
      if (loop_began) {
        auto r = cold_start(state, paths);
        if (!r) return r;
      } else {
        std::lock_guard lock(state->roots_mu);
        state->roots = {root};
      }
      throw std::bad_alloc();
    });
    ::unsetenv("TVL_ROOTS");
    EXPECT_EQ(cap.count_containing("[ERROR] 冷启动失败: "), 1u);
    auto r = run_query(protocol::request::Query{1, "zqthrown", 10, {}, {}}, *state);
    ASSERT_TRUE(std::holds_alternative<protocol::response::Query>(r));
    EXPECT_EQ(std::get<protocol::response::Query>(r).total, 1u);
    const protocol::response::Status s = status_response(*state, paths);
    std::set<std::string> named;
    for (const auto& g : s.gaps)
      if (g.indexed && g.reason.find("冷启动未能完成(") != std::string::npos) named.insert(g.path);
    if (loop_began) {
      EXPECT_EQ(s.state, "ready");
      EXPECT_TRUE(named.empty());
    } else {
      EXPECT_EQ(s.state, "degraded");
      EXPECT_EQ(named, (std::set<std::string>{root}));
    }
  }
}

// A volume the file holds that is no longer plugged in is not crawled: its
// entries go with the file when the crawl's index takes its place, and the
// log says how many. One still plugged in is crawled with the roots.
TEST(ColdStart, AVolumeNoLongerMountedIsDroppedWithALogLine) {
  for (bool unplugged : {true, false}) {
    SCOPED_TRACE(unplugged ? "unplugged" : "still mounted");
    RootAndVolume rv;
    if (auto why = rv.set_up("sub/zqonvol.txt", false)) GTEST_SKIP() << *why;
    const std::string& root = rv.root;
    const auto& paths = rv.paths;
    auto& disk = *rv.disk;
    if (unplugged) {
      ASSERT_TRUE(disk.unmount());
    }
    ::setenv("TVL_ROOTS", root.c_str(), 1);
    auto state = std::make_shared<EngineState>();
    StopLoops stop{state};
    util::log::Capture cap;
    ASSERT_TRUE(cold_start(state, paths));
    ::unsetenv("TVL_ROOTS");
    ::unsetenv("TVL_VOLUMES_DIR");
    // The volume's root, sub and sub/zqonvol.txt.
    EXPECT_EQ(cap.count_containing("[INFO] 启动清除未挂载卷前缀: " + disk.path() + " 条目 3 条"), unplugged ? 1u : 0u);
    EXPECT_EQ(cap.count_containing("启动清除未挂载卷前缀"), unplugged ? 1u : 0u);
    auto r = run_query(protocol::request::Query{1, "zqonvol", 10, {}, {}}, *state);
    ASSERT_TRUE(std::holds_alternative<protocol::response::Query>(r));
    EXPECT_EQ(std::get<protocol::response::Query>(r).total, unplugged ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tovalo::daemon
