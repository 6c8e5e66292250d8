#include "daemon/change_loop.h"

#include <filesystem>
#include <fstream>
#include <new>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/dispatch.h"
#include "daemon/crawl_gaps.h"
#include "daemon/folder_map.h"
#include "daemon/rescan.h"
#include "daemon/write_policy.h"
#include "engine/fsevents/flags.h"
#include "engine/persist/persist.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"
#include "testing/disk_fakes.h"
#include "util/log.h"

namespace tovalo::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::fsevents::FseEvent;
using Clock = std::chrono::steady_clock;

// A loop on a fake event channel over a small real tree, with a clock the
// test can move forward.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()).string() + "/root";
    paths_.data_dir = tmp_.path() + "/data";
    fs::create_directories(paths_.data_dir);
    fs::create_directories(root_ + "/docs");
    touch(root_ + "/docs/a.txt");
    state_->roots = {root_};
    degrade_and_rescan(*state_, paths_);
  }
  void TearDown() override { stop(); }

  static void touch(const std::string& p) { std::ofstream(p) << "x"; }

  void start(bool replaying, bool is_volume = false, decltype(LoopArgs::restart) restart = {}) {
    auto [tx, rx] = util::channel<FseEvent>();
    tx_ = std::move(tx);
    LoopArgs a;
    a.restart = std::move(restart);
    a.first_restart_wait = 1ms;
    a.state = state_;
    a.paths = paths_;
    a.rx = std::move(rx);
    a.replaying = replaying;
    a.is_volume = is_volume;
    a.now = [this] { return Clock::now() + std::chrono::nanoseconds(offset_ns_.load()); };
    loop_ = std::thread([a = std::move(a)]() mutable { consume_events(std::move(a)); });
  }
  void stop() {
    if (!loop_.joinable()) return;
    state_->request_shutdown();
    loop_.join();
  }
  void advance(std::chrono::nanoseconds d) { offset_ns_ += d.count(); }
  void send(std::string path, uint64_t id, uint32_t flags = 0) { tx_.send(FseEvent{std::move(path), id, flags, ""}); }

  uint64_t count(std::string_view text) {
    auto r = run_query(protocol::request::Query{1, std::string(text), 10, {}, {}}, *state_);
    auto* q = std::get_if<protocol::response::Query>(&r);
    return q ? q->total : ~uint64_t{0};
  }
  template <typename Pred>
  static bool eventually(Pred pred) {
    return tvltest::eventually(pred);
  }

  tvltest::TempDir tmp_{"loop"};
  std::string root_;
  client::DaemonPaths paths_;
  std::shared_ptr<EngineState> state_ = std::make_shared<EngineState>();
  util::Sender<FseEvent> tx_;
  std::thread loop_;
  std::atomic<int64_t> offset_ns_{0};
};

TEST_F(LoopTest, EventsAtOrBelowTheBarrierAreDroppedWhateverTheirFlags) {
  util::log::Capture log;
  const uint64_t barrier = state_->barrier_event_id.load();
  state_->set_state(protocol::State::Reconciling);
  start(/*replaying=*/true);
  touch(root_ + "/docs/below.txt");
  send(root_ + "/docs/below.txt", barrier, 0);
  send(root_ + "/x", barrier, engine::fsevents::kFSEventStreamEventFlagHistoryDone);
  send(root_ + "/x", barrier - 1, engine::fsevents::kFSEventStreamEventFlagMustScanSubDirs);
  touch(root_ + "/docs/above.txt");
  send(root_ + "/docs/above.txt", barrier + 10, 0);
  ASSERT_TRUE(eventually([&] { return count("above") == 1; }));
  // The applied id is published once the batch's folders are read, just
  // after the new name is searchable.
  ASSERT_TRUE(eventually([&] { return state_->applied_event_id.load() >= barrier + 10; }));
  // The dropped event named the same folder, so its file came in with the
  // later one; but neither the replay's end nor a rescan happened.
  EXPECT_EQ(state_->state_word(), "reconciling");
  EXPECT_EQ(log.count_containing("转全量重扫"), 0u);
  EXPECT_EQ(state_->applied_event_id.load(), barrier + 10);

  send(root_ + "/x", barrier + 20, engine::fsevents::kFSEventStreamEventFlagHistoryDone);
  ASSERT_TRUE(eventually([&] { return state_->state_word() == "ready"; }));
}

TEST_F(LoopTest, LostEventsRescanOnceThenWaitOutTheCooldown) {
  fs::create_directories(root_ + "/marks");
  degrade_and_rescan(*state_, paths_);
  util::log::Capture log;
  start(false);
  // Ids above every barrier a rescan can raise.
  uint64_t id = 1ull << 62;
  // The loop takes events in order: once it has taken a later event (the
  // seen id reaches it, which no rescan does), everything before it, a
  // rescan included, is done. (The applied id would not do: it stays put
  // while a rescan is put off.)
  auto sync = [&] {
    const uint64_t mark = id++;
    send(root_ + "/marks/m", mark);
    ASSERT_TRUE(eventually([&] { return state_->seen_event_id.load() >= mark; }));
  };
  auto rescans = [&] { return log.count_containing("[WARN] 收到丢弃类标记,转全量重扫兜底"); };

  touch(root_ + "/docs/unseen1.txt");  // no event: only a rescan finds it
  send(root_, id++, engine::fsevents::kFSEventStreamEventFlagKernelDropped);
  sync();
  EXPECT_EQ(count("unseen1"), 1u);
  EXPECT_EQ(rescans(), 1u);
  EXPECT_EQ(state_->state_word(), "ready");

  // 10 s later: inside the cool-down. Logged with the seconds, put off.
  advance(10s);
  touch(root_ + "/docs/unseen2.txt");
  send(root_, id++, engine::fsevents::kFSEventStreamEventFlagUserDropped);
  // A second one inside the cool-down is put off as well: one rescan follows.
  send(root_, id++, engine::fsevents::kFSEventStreamEventFlagMustScanSubDirs);
  sync();
  EXPECT_EQ(log.count_containing("重扫冷却期内再收丢弃标记(10s 前刚重扫过)"), 2u)
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(count("unseen2"), 0u);
  // Behind the disk until then, and status says so.
  EXPECT_EQ(state_->state_word(), "reconciling");

  // The cool-down ends: the rescan that was put off runs.
  advance(20s);
  ASSERT_TRUE(eventually([&] { return count("unseen2") == 1; }));
  sync();
  EXPECT_EQ(state_->state_word(), "ready");
  EXPECT_EQ(log.count_containing("冷却期结束,补做推迟的全量重扫"), 1u);
  EXPECT_EQ(rescans(), 1u);

  // 30 s after that one: a new flag rescans at once.
  advance(30s);
  touch(root_ + "/docs/unseen3.txt");
  send(root_, id++, engine::fsevents::kFSEventStreamEventFlagEventIdsWrapped);
  sync();
  EXPECT_EQ(count("unseen3"), 1u);
  EXPECT_EQ(rescans(), 2u);
}

// The folders batched before lost events are left to the rescan they
// start; when its crawl cannot finish, they are read as they would have
// been, and the engine says why it is degraded.
TEST_F(LoopTest, FoldersBatchedBeforeARescanThatCannotFinishAreStillRead) {
  fs::create_directories(root_ + "/marks");
  fs::create_directories(root_ + "/heavy");
  degrade_and_rescan(*state_, paths_);
  tvltest::HookedDisk disk;
  disk.before_open = [&](const std::string& p) {
    if (p == root_ + "/heavy") throw std::bad_alloc();
  };
  state_->disk = &disk;
  start(false);
  uint64_t id = 1ull << 62;
  touch(root_ + "/docs/batched.txt");
  send(root_ + "/docs/batched.txt", id++);
  send(root_, id++, engine::fsevents::kFSEventStreamEventFlagKernelDropped);
  const uint64_t mark = id++;
  send(root_ + "/marks/m", mark);
  ASSERT_TRUE(eventually([&] { return state_->seen_event_id.load() >= mark; }));
  EXPECT_EQ(state_->state_word(), "degraded");
  advance(10s);
  EXPECT_TRUE(eventually([&] { return count("batched") == 1; }));
  stop();
  state_->disk = &util::fs::disk();
}

// A crawl that could not finish leaves the engine degraded until a rescan
// finishes, and none may be coming: the loop tries one after the
// cool-down, then at waits that double, until one finishes.
TEST_F(LoopTest, ARescanOwedByACrawlThatCouldNotFinishIsTriedUntilOneFinishes) {
  fs::create_directories(root_ + "/marks");
  tvltest::HookedDisk disk;
  std::atomic<bool> failing{true};
  disk.before_open = [&](const std::string& p) {
    if (failing.load() && p == root_ + "/docs") throw std::bad_alloc();
  };
  state_->disk = &disk;
  ASSERT_FALSE(degrade_and_rescan(*state_, paths_));
  ASSERT_EQ(state_->state_word(), "degraded");
  touch(root_ + "/docs/unseen.txt");  // no event: only a rescan finds it
  util::log::Capture log;
  auto tries = [&] { return log.count_containing("此前的全量爬取未能完成,重试全量重扫"); };
  start(false);
  uint64_t id = 1ull << 62;
  // Two events taken: the loop's turn after the first, a try included, is
  // over.
  auto sync = [&] {
    for (int i = 0; i < 2; ++i) {
      const uint64_t mark = id++;
      send(root_ + "/marks/m", mark);
      ASSERT_TRUE(eventually([&] { return state_->seen_event_id.load() >= mark; }));
    }
  };
  sync();
  advance(29s);
  sync();
  EXPECT_EQ(tries(), 0u);
  advance(2s);
  sync();
  EXPECT_EQ(tries(), 1u);
  EXPECT_EQ(state_->state_word(), "degraded");
  // The next try waits twice as long.
  failing = false;
  advance(59s);
  sync();
  EXPECT_EQ(tries(), 1u);
  EXPECT_EQ(count("unseen"), 0u);
  advance(2s);
  sync();
  EXPECT_EQ(tries(), 2u);
  EXPECT_EQ(state_->state_word(), "ready");
  EXPECT_EQ(count("unseen"), 1u);
  // Nothing is owed any more: no further try.
  advance(1h);
  sync();
  EXPECT_EQ(tries(), 2u);
  stop();
  state_->disk = &util::fs::disk();
}

TEST_F(LoopTest, APutOffRescanKeepsTheStoredIdBelowTheLossAtAStop) {
  fs::create_directories(root_ + "/marks");
  degrade_and_rescan(*state_, paths_);
  start(false);
  uint64_t id = 1ull << 62;
  send(root_, id++, engine::fsevents::kFSEventStreamEventFlagKernelDropped);
  touch(root_ + "/marks/first.txt");
  send(root_ + "/marks/first.txt", id++);
  ASSERT_TRUE(eventually([&] { return count("first.txt") == 1; }));
  const uint64_t before_loss = state_->applied_event_id.load();

  // Inside the cool-down: the rescan is put off, and changes go on arriving.
  advance(10s);
  const uint64_t loss = id++;
  send(root_, loss, engine::fsevents::kFSEventStreamEventFlagUserDropped);
  touch(root_ + "/marks/later.txt");
  send(root_ + "/marks/later.txt", id++);
  ASSERT_TRUE(eventually([&] { return count("later.txt") == 1; }));

  // Stopped before the cool-down ends: the file must not claim the loss
  // was handled, so the next start replays from before it.
  stop();
  EXPECT_LT(state_->applied_event_id.load(), loss);
  EXPECT_GE(state_->applied_event_id.load(), before_loss);
  auto file = engine::persist::load_mmap(paths_.index_file());
  ASSERT_TRUE(file);
  EXPECT_LT((*file)->meta().event_id, loss);
}

TEST_F(LoopTest, FlushPolicy) {
  // A flush puts the pending count back to 0. (Set before the start: an
  // idle loop looks again only when an event or a stop wakes it, or after
  // kIdleWait.)
  state_->pending_changes = kFlushPending;
  start(false);
  ASSERT_TRUE(eventually([&] { return state_->pending_changes.load() == 0; }));

  // 9,999 pending with the last flush 29 s ago: no flush. The change that
  // brings the count there is applied by a wake step, which checks.
  {
    // A little ahead, so that a slow test run cannot make it 30 s.
    std::lock_guard lock(state_->last_flush_mu);
    state_->last_flush = Clock::now() + 900ms;
  }
  advance(29s);
  state_->pending_changes = kFlushPending - 2;
  touch(root_ + "/docs/one.txt");
  send(root_ + "/docs/one.txt", state_->barrier_event_id.load() + 1);
  ASSERT_TRUE(eventually([&] { return count("one.txt") == 1; }));
  EXPECT_EQ(state_->pending_changes.load(), kFlushPending - 1);
  // 30 s and more: the next wake step (a time-out) flushes.
  advance(2s);
  ASSERT_TRUE(eventually([&] { return state_->pending_changes.load() == 0; }));
}

// Whatever a write throws ends that write alone: the writer thread logs it,
// and the next write the policy asks for goes ahead.
TEST_F(LoopTest, AWriteThatThrowsAnythingIsLoggedAndTheNextOneIsMade) {
  util::log::Capture log;
  std::atomic<int> writes{0};
  state_->on_persist_copied = [&] {
    if (writes.fetch_add(1) == 0) throw 7;
  };
  state_->pending_changes = kFlushPending;
  start(false);
  ASSERT_TRUE(eventually([&] { return log.count_containing("落盘线程失败: 未知异常") == 1; }));
  EXPECT_EQ(state_->pending_changes.load(), kFlushPending);
  // The next wake step asks for the write again.
  touch(root_ + "/docs/after.txt");
  send(root_ + "/docs/after.txt", state_->barrier_event_id.load() + 1);
  ASSERT_TRUE(eventually([&] { return state_->pending_changes.load() == 0; }));
  EXPECT_EQ(writes.load(), 2);
  EXPECT_TRUE(engine::persist::load_mmap(paths_.index_file()));
  // The hook holds this test's counter: the loop's last write at its stop
  // must run before the counter goes.
  stop();
  state_->on_persist_copied = nullptr;
}

TEST_F(LoopTest, ReplayEndMakesReadyAndFlushesAndOldDowntimeRescans) {
  util::log::Capture log;
  state_->set_state(protocol::State::Reconciling);
  state_->built_at = now_secs() - kReplayDowntimeLimit - 10;
  state_->persisted_at = state_->built_at.load();
  fs::remove(paths_.index_file());
  start(true);
  send(root_, state_->barrier_event_id.load() + 1, engine::fsevents::kFSEventStreamEventFlagHistoryDone);
  ASSERT_TRUE(eventually([&] { return log.count_containing("重放零事件且停机超阈值,转全量重扫") == 1; }));
  ASSERT_TRUE(eventually([&] { return state_->state_word() == "ready" && fs::exists(paths_.index_file()); }));
}

// Downtime runs from the last write of the file: a daemon whose last full
// crawl is days old but which was stopped a moment ago replays, no rescan.
TEST_F(LoopTest, DowntimeIsMeasuredFromTheLastPersistNotTheLastCrawl) {
  util::log::Capture log;
  state_->set_state(protocol::State::Reconciling);
  const uint64_t built = now_secs() - kReplayDowntimeLimit - 3600;
  state_->built_at = built;
  state_->persisted_at = now_secs() - 1;
  start(true);
  send(root_, state_->barrier_event_id.load() + 1, engine::fsevents::kFSEventStreamEventFlagHistoryDone);
  ASSERT_TRUE(eventually([&] { return state_->state_word() == "ready"; }));
  EXPECT_EQ(log.count_containing("转全量重扫"), 0u);
  // What status shows is still the last crawl.
  EXPECT_EQ(state_->built_at.load(), built);
}

TEST_F(LoopTest, VolumeLoopKeepsNoIdsIgnoresHistoryDoneAndEndsQuietly) {
  util::log::Capture log;
  const uint64_t seen = state_->seen_event_id.load(), applied = state_->applied_event_id.load();
  state_->set_state(protocol::State::Reconciling);
  start(false, /*is_volume=*/true);
  const uint64_t id = state_->barrier_event_id.load() + 100;
  touch(root_ + "/docs/vol.txt");
  send(root_ + "/docs/vol.txt", id);
  send(root_, id + 1, engine::fsevents::kFSEventStreamEventFlagHistoryDone);
  ASSERT_TRUE(eventually([&] { return count("vol.txt") == 1; }));
  EXPECT_EQ(state_->seen_event_id.load(), seen);
  EXPECT_EQ(state_->applied_event_id.load(), applied);
  tx_.reset();  // the monitor stopped the volume's stream
  loop_.join();
  EXPECT_EQ(state_->state_word(), "reconciling");
  EXPECT_EQ(log.count_containing("转全量重扫"), 0u);
}

TEST_F(LoopTest, MainStreamThatDisconnectsRescans) {
  util::log::Capture log;
  start(false);
  tx_.reset();
  loop_.join();
  EXPECT_EQ(log.count_containing("重放不可信(流断开或零事件长停机),转全量重扫"), 1u);
}

// `rm -rf` of a tree: the events name folders that are gone by the time
// they are listed. That is no read failure, and the index follows the
// parent, even when the batch names only the vanished folders.
TEST_F(LoopTest, FoldersGoneWhenListedAreNoErrorsAndTheirParentDecides) {
  fs::create_directories(root_ + "/gone/a/b");
  fs::create_directories(root_ + "/gone/c");
  touch(root_ + "/gone/a/b/deep.txt");
  touch(root_ + "/gone/c/file");  // c becomes a file below
  degrade_and_rescan(*state_, paths_);
  ASSERT_EQ(count("deep.txt"), 1u);
  util::log::Capture log;
  const uint32_t errors = state_->io_errors.load();
  fs::remove_all(root_ + "/gone");
  fs::create_directories(root_ + "/gone");
  touch(root_ + "/gone/c");
  apply_batch(*state_, {root_ + "/gone/a/b", root_ + "/gone/a", root_ + "/gone/c"}, true);
  EXPECT_EQ(state_->io_errors.load(), errors);
  EXPECT_EQ(log.count_containing("目录 diff 失败"), 0u) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(count("deep.txt"), 0u);
  auto r = run_query(protocol::request::Query{1, "c", 10, {}, {}}, *state_);
  auto* q = std::get_if<protocol::response::Query>(&r);
  ASSERT_NE(q, nullptr);
  bool c_is_file = false;
  for (const auto& e : q->entries)
    if (e.name == "c") c_is_file = !e.is_dir;
  EXPECT_TRUE(c_is_file);
}

// A root deleted: nothing above it is followed, so its own event clears
// its entries and shows it as a bad root. Made again, it is crawled.
TEST_F(LoopTest, ARootThatGoesIsClearedAndOneThatComesBackIsCrawled) {
  start(false);
  ASSERT_TRUE(eventually([&] { return count("a.txt") == 1; }));
  auto has_gap = [&] {
    std::lock_guard lock(state_->gaps_mu);
    for (const auto& g : state_->gaps)
      if (g.path == root_ && g.reason == kBadRootReason) return true;
    return false;
  };
  fs::remove_all(root_);
  send(root_, state_->barrier_event_id.load() + 1,
       engine::fsevents::kFSEventStreamEventFlagItemRemoved | engine::fsevents::kFSEventStreamEventFlagItemIsDir);
  ASSERT_TRUE(eventually([&] { return count("a.txt") == 0 && count("docs") == 0; }));
  EXPECT_TRUE(has_gap());

  fs::create_directories(root_ + "/again");
  touch(root_ + "/again/back.txt");
  // The crawl's entries are searchable a moment before its gaps replace the
  // old ones, under "degraded"; "ready" comes once both are in.
  ASSERT_TRUE(eventually([&] { return count("back.txt") == 1 && state_->current_state() == protocol::State::Ready; }));
  EXPECT_FALSE(has_gap());
}

// A root made again while a change inside it still waits in the batch:
// what status and the index say once the loop has seen it back, taken
// when the loop starts its stream anew (before the crawl). Its contents
// come with the crawl that replaces its bad-root gap, never beside that
// gap under "ready".
TEST_F(LoopTest, ARootBackWithABatchedChangeIsNotReadyBesideItsOldGap) {
  struct Seen {
    std::mutex mu;
    bool called = false;
    protocol::State state = protocol::State::Ready;
    uint64_t found = 0;
    bool gap = false;
    util::Sender<FseEvent> tx;
  };
  auto seen = std::make_shared<Seen>();
  auto has_gap = [st = state_, root = root_] {
    std::lock_guard lock(st->gaps_mu);
    for (const auto& g : st->gaps)
      if (g.path == root && g.reason == kBadRootReason) return true;
    return false;
  };
  start(false, false, [&, seen, has_gap]() -> std::expected<engine::fsevents::Started, std::string> {
    std::lock_guard lock(seen->mu);
    seen->called = true;
    seen->state = state_->current_state();
    seen->found = count("back.txt");
    seen->gap = has_gap();
    auto [tx, rx] = util::channel<FseEvent>();
    seen->tx = std::move(tx);
    return engine::fsevents::Started(engine::fsevents::FseStream(), std::move(rx));
  });
  ASSERT_TRUE(eventually([&] { return count("a.txt") == 1; }));
  const uint64_t id = state_->barrier_event_id.load();
  const uint32_t dir = engine::fsevents::kFSEventStreamEventFlagItemIsDir;
  fs::remove_all(root_);
  send(root_, id + 1, engine::fsevents::kFSEventStreamEventFlagItemRemoved | dir);
  ASSERT_TRUE(eventually([&] { return count("a.txt") == 0 && has_gap(); }));
  // The loop's clock goes back an hour: its once-a-second look at the
  // roots waits, and so does the batch of the change below, so the root's
  // own event is what finds it back, with the change still batched.
  advance(-1h);
  fs::create_directories(root_ + "/again");
  touch(root_ + "/again/back.txt");
  send(root_ + "/again", id + 2, engine::fsevents::kFSEventStreamEventFlagItemCreated | dir);
  advance(-1h);
  send(root_, id + 3, engine::fsevents::kFSEventStreamEventFlagItemRenamed | dir);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mu);
    return seen->called;
  }));
  {
    std::lock_guard lock(seen->mu);
    EXPECT_TRUE(seen->gap);
    EXPECT_NE(seen->state, protocol::State::Ready);
    EXPECT_EQ(seen->found, 0u);
  }
  ASSERT_TRUE(eventually([&] { return count("back.txt") == 1 && state_->current_state() == protocol::State::Ready; }));
  EXPECT_FALSE(has_gap());
}

// A root that does not exist keeps its root entry (and its gap) whichever
// path saw it missing: the crawl, the loop's own check of the roots at its
// start, or a rescan after that. It is said to be missing once, as what it
// is: it never vanished.
TEST_F(LoopTest, AMissingRootKeepsOneRootEntryInEveryPath) {
  const std::string missing = tmp_.path() + "/not-there";
  state_->roots = {root_, missing};
  util::log::Capture log;
  degrade_and_rescan(*state_, paths_);
  auto live = [&] {
    std::shared_lock lock(state_->index_mu);
    return live_count(state_->index);
  };
  const uint32_t crawled = live();
  start(false);
  // The loop looks at the roots before it takes its first event.
  const uint64_t mark = 1ull << 62;
  send(root_ + "/docs/x", mark);
  ASSERT_TRUE(eventually([&] { return state_->seen_event_id.load() >= mark; }));
  EXPECT_EQ(log.count_containing("扫描根已消失"), 0u);
  EXPECT_EQ(log.count_containing("[ERROR] 扫描根无效: [\"" + missing + "\"]"), 1u);
  EXPECT_EQ(live(), crawled);
  EXPECT_EQ(count("not-there"), 1u);
  {
    std::lock_guard lock(state_->gaps_mu);
    ASSERT_EQ(state_->gaps.size(), 1u);
    EXPECT_EQ(state_->gaps[0].path, missing);
    EXPECT_EQ(state_->gaps[0].reason, kBadRootReason);
  }
  degrade_and_rescan(*state_, paths_);
  EXPECT_EQ(live(), crawled);
  EXPECT_EQ(log.count_containing("扫描根无效"), 1u);
}

// The main stream's channel closes while no stop was asked for (the
// stream lost its inotify instance, or its thread ended): status shows it
// down, the loop starts it again, and a rescan takes in what it missed.
TEST_F(LoopTest, ALostMainStreamShowsInStatusIsStartedAgainAndRescans) {
  // Outlives the test body: the loop may still be asking when it ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool allow = false;
    int tries = 0;
    util::Sender<FseEvent> tx;
  };
  auto gate = std::make_shared<Gate>();
  state_->add_shutdown_waker([gate] {
    std::lock_guard lock(gate->mu);
    gate->cv.notify_all();
  });
  std::shared_ptr<EngineState> st = state_;
  start(false, false, [gate, st]() -> std::expected<engine::fsevents::Started, std::string> {
    std::unique_lock lock(gate->mu);
    if (++gate->tries == 1) return std::unexpected(std::string("refused"));
    gate->cv.wait(lock, [&] { return gate->allow || st->shutdown.load(); });
    if (!gate->allow) return std::unexpected(std::string("stopping"));
    auto [tx, rx] = util::channel<FseEvent>();
    gate->tx = std::move(tx);
    return engine::fsevents::Started(engine::fsevents::FseStream(), std::move(rx));
  });
  auto down = [&] {
    for (const auto& g : state_->follow_gaps())
      if (g.path == root_ && g.reason == kStreamDownReason) return true;
    return false;
  };
  tx_.reset();
  ASSERT_TRUE(eventually(down));
  touch(root_ + "/docs/missed.txt");  // no stream saw it
  {
    std::lock_guard lock(gate->mu);
    gate->allow = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(eventually([&] { return count("missed.txt") == 1; }));
  ASSERT_TRUE(eventually([&] { return !down(); }));
  EXPECT_EQ(gate->tries, 2);
  // The new stream's events are followed.
  touch(root_ + "/docs/after.txt");
  {
    std::lock_guard lock(gate->mu);
    // Above every barrier the rescan can raise, whenever it raises it.
    gate->tx.send(FseEvent{root_ + "/docs/after.txt", 1ull << 62, 0, ""});
  }
  EXPECT_TRUE(eventually([&] { return count("after.txt") == 1; }));
}

// A small index under churn passes the tombstone share at every batch; it
// is compacted once, then not again until a while has passed.
TEST_F(LoopTest, ASmallIndexUnderChurnIsNotCompactedAtEveryBatch) {
  util::log::Capture log;
  for (int round = 0; round < 3; ++round) {
    const std::string dir = root_ + "/churn" + std::to_string(round);
    fs::create_directories(dir);
    for (int i = 0; i < 20; ++i) touch(dir + "/f" + std::to_string(i));
    apply_batch(*state_, {root_, dir}, true);
    fs::remove_all(dir);
    apply_batch(*state_, {root_}, true);
  }
  EXPECT_EQ(log.count_containing("索引整理:条目"), 1u) << ::testing::PrintToString(log.lines());
}

// The main change loop ended before a stop (it threw, or its stream closed
// with none to start again): nothing follows the roots, so the engine reads
// "degraded" and status names them with the reason, never "ready". A loop
// that ends at a stop leaves nothing behind.
TEST_F(LoopTest, AMainLoopThatEndsBeforeAStopLeavesTheEngineDegradedAndSaysWhy) {
  using Restart = decltype(LoopArgs::restart);
  struct Case {
    const char* name;
    Restart restart;
    bool stop;
    const char* reason;  // in status, or none
  } cases[] = {
      {"restart throws",
       [] () -> std::expected<engine::fsevents::Started, std::string> { throw std::runtime_error("inotify 实例耗尽"); },
       false, "变更跟踪线程已终止(inotify 实例耗尽)"},
      {"no stream to restart", {}, false, "变更跟踪线程已终止(线程提前退出)"},
      {"a stop", {}, true, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::log::Capture log;
    auto state = std::make_shared<EngineState>();
    state->roots = {root_};
    degrade_and_rescan(*state, paths_);
    ASSERT_EQ(state->state_word(), "ready");
    auto [tx, rx] = util::channel<FseEvent>();
    LoopArgs a;
    a.state = state;
    a.paths = paths_;
    a.rx = std::move(rx);
    a.restart = c.restart;
    ASSERT_TRUE(start_main_loop(std::move(a), {root_}));
    if (c.stop)
      state->request_shutdown();
    else
      tx.reset();
    std::vector<std::string> named;
    auto look = [&] {
      named.clear();
      for (const auto& g : state->follow_gaps())
        if (g.path == root_) named.push_back(g.reason);
      return state->state_word() == "degraded" && named.size() == 1 && named[0].starts_with(c.reason);
    };
    if (!c.reason) {
      // A stop: once the thread has let go of the state, it is over.
      ASSERT_TRUE(tvltest::eventually([&] { return state.use_count() == 1; }));
      EXPECT_EQ(state->state_word(), "ready");
      for (const auto& g : state->follow_gaps()) EXPECT_NE(g.path, root_) << g.reason;
      continue;
    }
    EXPECT_TRUE(tvltest::eventually(look)) << state->state_word() << " " << ::testing::PrintToString(named);
    ASSERT_TRUE(tvltest::eventually([&] { return state.use_count() == 1; }));
    EXPECT_EQ(log.count_containing("change-loop 已终止"), 1u) << ::testing::PrintToString(log.lines());
    // A status answer says the same.
    auto status = std::get<protocol::response::Status>(dispatch(protocol::request::Status{1}, *state, paths_));
    EXPECT_EQ(status.state, "degraded");
  }
}

// The diffs a loop applies, called directly.
class DiffTest : public LoopTest {};

TEST_F(DiffTest, NewFoldersAreReadWithTheirWholeSubtree) {
  // Built outside the roots, then moved in: only the top folder changes.
  const std::string outside = tmp_.path() + "/outside";
  fs::create_directories(outside + "/proj/src/deep/er");
  for (const char* f : {"proj/readme.md", "proj/src/main.cc", "proj/src/deep/er/leaf.txt"}) touch(outside + "/" + f);
  fs::rename(outside + "/proj", root_ + "/docs/proj");
  apply_batch(*state_, {root_ + "/docs"}, true);
  EXPECT_EQ(count("leaf.txt"), 1u);
  EXPECT_EQ(count("main.cc"), 1u);
  EXPECT_NE(state_->dir_map.find(root_ + "/docs/proj/src/deep/er"), nullptr);
}

// The events of a rename name the folder's parent and, through the walk
// of its new watches, the folder itself at its new path; a batch holds them
// in no particular order. A name the folder had before is still mapped, to
// the removed entry of that time, until the next compaction.
TEST_F(DiffTest, AFolderRenamedBackToAnEarlierNameKeepsItsContentsInEitherOrder) {
  for (const bool folder_first : {false, true}) {
    SCOPED_TRACE(folder_first ? "the folder before its parent" : "the parent before the folder");
    fs::remove_all(root_);
    fs::create_directories(root_ + "/big/sub");
    for (int i = 0; i < 20; ++i) touch(root_ + "/big/sub/f" + std::to_string(i));
    touch(root_ + "/big/zz_marker_file");
    // Enough besides that three removals of the folder stay under the share
    // that compacts (which would drop the old mappings).
    fs::create_directories(root_ + "/keep");
    for (int i = 0; i < 400; ++i) touch(root_ + "/keep/k" + std::to_string(i));
    degrade_and_rescan(*state_, paths_);
    const uint32_t entries = live_count(state_->index);
    const char* names[] = {"big", "big2", "big", "big2"};
    for (int step = 1; step < 4; ++step) {
      const std::string to = root_ + "/" + names[step];
      fs::rename(root_ + "/" + names[step - 1], to);
      std::vector<std::string> batch{root_, to, to + "/sub"};
      if (folder_first) std::reverse(batch.begin(), batch.end());
      apply_batch(*state_, batch, true);
      EXPECT_EQ(count("zz_marker_file"), 1u) << "after rename " << step;
      EXPECT_EQ(count("f13"), 1u) << "after rename " << step;
      EXPECT_EQ(live_count(state_->index), entries) << "after rename " << step;
    }
  }
}

// A rename is one change of the index: while status reads ready, a search
// never finds the folder empty at its new name, though its subtree has
// more folders than one read of the walk takes.
TEST_F(DiffTest, ARenamedFolderIsNeverHalfAppliedWhileReady) {
  fs::remove_all(root_);
  for (int d = 0; d < 1200; ++d) {
    fs::create_directories(root_ + "/big/s" + std::to_string(d));
    touch(root_ + "/big/s" + std::to_string(d) + "/f");
  }
  degrade_and_rescan(*state_, paths_);
  ASSERT_EQ(state_->state_word(), "ready");
  const uint32_t whole = live_count(state_->index);
  fs::rename(root_ + "/big", root_ + "/big2");
  std::atomic<bool> done{false};
  std::atomic<uint64_t> samples{0}, short_while_ready{0};
  std::thread sampler([&] {
    while (!done.load()) {
      // Both under the lock: the state is set before the hold that leaves
      // the index short and cleared after the one that completes it.
      std::shared_lock lock(state_->index_mu);
      if (live_count(state_->index) != whole && state_->state_word() == "ready") ++short_while_ready;
      ++samples;
      lock.unlock();
      std::this_thread::yield();
    }
  });
  apply_batch(*state_, {root_}, true);
  done.store(true);
  sampler.join();
  EXPECT_EQ(short_while_ready.load(), 0u) << "of " << samples.load() << " samples";
  EXPECT_EQ(live_count(state_->index), whole);
  EXPECT_EQ(count("path:big2 f"), 1200u);
}

TEST_F(DiffTest, UnmappedFolderIsReachedFromItsNearestAncestorUnlessExcluded) {
  fs::create_directories(root_ + "/docs/x/y/z");
  touch(root_ + "/docs/x/y/z/found.txt");
  EXPECT_GT(diff_one(*state_, root_ + "/docs/x/y/z"), 0u);
  EXPECT_EQ(count("found.txt"), 1u);

  {
    std::lock_guard lock(state_->config_mu);
    state_->config.excluded = {"node_modules"};
  }
  fs::create_directories(root_ + "/docs/node_modules/pkg");
  touch(root_ + "/docs/node_modules/pkg/hidden.js");
  EXPECT_EQ(diff_one(*state_, root_ + "/docs/node_modules/pkg"), 0u);
  EXPECT_EQ(count("hidden.js"), 0u);
  EXPECT_EQ(diff_one(*state_, "/no/such/place"), 0u);
}

TEST_F(DiffTest, FoldersWhoseNamesAreNotUtf8AreFollowed) {
  const std::string bad = root_ + "/docs/bad\xff";
  fs::create_directories(bad);
  touch(bad + "/first.txt");
  apply_batch(*state_, {root_ + "/docs"}, true);
  EXPECT_EQ(count("first.txt"), 1u);
  ASSERT_NE(state_->dir_map.find(bad), nullptr);  // keyed by its bytes

  touch(bad + "/second.txt");
  fs::remove(bad + "/first.txt");
  const uint32_t errors = state_->io_errors.load();
  apply_batch(*state_, {bad}, true);
  EXPECT_EQ(count("second.txt"), 1u);
  EXPECT_EQ(count("first.txt"), 0u);
  EXPECT_EQ(state_->io_errors.load(), errors);

  // A rebuilt map (compaction, rescan) keeps the bytes too.
  rebuild_dir_map(*state_);
  EXPECT_NE(state_->dir_map.find(bad), nullptr);
  degrade_and_rescan(*state_, paths_);
  EXPECT_NE(state_->dir_map.find(bad), nullptr);
  touch(bad + "/third.txt");
  apply_batch(*state_, {bad}, true);
  EXPECT_EQ(count("third.txt"), 1u);
}

TEST_F(DiffTest, SiblingsWhoseNamesDifferOnlyInInvalidBytesStayApartLiveAndAfterARestart) {
  // Both names read "twin\uFFFD": only their bytes tell them apart.
  const std::string ff = root_ + "/docs/twin\xff", fe = root_ + "/docs/twin\xfe";
  fs::create_directories(ff);
  fs::create_directories(fe);
  touch(ff + "/in-ff.txt");
  touch(fe + "/in-fe.txt");
  degrade_and_rescan(*state_, paths_);
  auto both_there = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(count("twin"), 2u);
    EXPECT_EQ(count("in-ff.txt"), 1u);
    EXPECT_EQ(count("in-fe.txt"), 1u);
    std::shared_lock ilock(state_->index_mu);
    std::lock_guard lock(state_->dir_map_mu);
    const uint32_t* a = state_->dir_map.find(ff);
    const uint32_t* b = state_->dir_map.find(fe);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(*a, *b);
  };
  // A diff of their folder keeps both.
  apply_batch(*state_, {root_ + "/docs"}, true);
  both_there("live");

  // Started again from index.bin, whose names are the display names.
  flush(*state_, paths_);
  auto loaded = engine::persist::load_mmap(paths_.index_file());
  ASSERT_TRUE(loaded);
  auto again = std::make_shared<EngineState>();
  again->roots = {root_};
  uint32_t dropped = 0;
  again->index = std::make_unique<engine::index::Index>((*loaded)->materialize({}, &dropped));
  again->index_complete = true;
  rebuild_dir_map(*again);
  state_ = again;
  both_there("loaded");
  apply_batch(*state_, {root_ + "/docs"}, true);
  both_there("loaded, folder diffed");
  // New files in either are found.
  touch(ff + "/new-in-ff.txt");
  touch(fe + "/new-in-fe.txt");
  apply_batch(*state_, {ff, fe}, true);
  EXPECT_EQ(count("new-in-ff.txt"), 1u);
  EXPECT_EQ(count("new-in-fe.txt"), 1u);
  EXPECT_EQ(count("in-ff.txt"), 2u);  // the file and the new one
}

TEST_F(DiffTest, RemovingMoreThanAFifthCompactsAndTheMapFollows) {
  fs::remove_all(root_);
  fs::create_directories(root_ + "/keep");
  fs::create_directories(root_ + "/gone");
  for (int i = 0; i < 50; ++i) touch(root_ + "/gone/g" + std::to_string(i));
  for (int i = 0; i < 50; ++i) touch(root_ + "/keep/k" + std::to_string(i));
  degrade_and_rescan(*state_, paths_);
  util::log::Capture log;
  fs::remove_all(root_ + "/gone");
  apply_batch(*state_, {root_}, true);
  EXPECT_EQ(log.count_containing("索引整理:条目 103 → 52,回收墓碑与 arena 孤儿字节"), 1u) << ::testing::PrintToString(log.lines());
  {
    std::shared_lock lock(state_->index_mu);
    EXPECT_EQ(owned_of(state_->index)->removed(), 0u);
  }
  touch(root_ + "/keep/after.txt");
  apply_batch(*state_, {root_ + "/keep"}, true);
  EXPECT_EQ(count("after.txt"), 1u);
}

TEST_F(DiffTest, IndexFileNamesTheExclusionsItsEntriesReflect) {
  {
    std::lock_guard lock(state_->config_mu);
    state_->config.excluded = {"docs"};  // saved, its rescan not yet run
  }
  flush(*state_, paths_);
  auto loaded = engine::persist::load_mmap(paths_.index_file());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE((*loaded)->meta().excludes.empty());
  degrade_and_rescan(*state_, paths_);
  loaded = engine::persist::load_mmap(paths_.index_file());
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->meta().excludes, std::vector<std::string>{"docs"});
}

}  // namespace
}  // namespace tovalo::daemon
