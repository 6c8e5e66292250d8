// The real daemon following changes on a temporary tree: live changes, a
// steady writer elsewhere, trees moved in, changes made while it was
// stopped, bursts, compaction and exclusion changes cut short.
#include "testing/cli/e2e_fixture.h"

#include <algorithm>

#include "client/offline.h"
#include "testing/poll.h"
#include "testing/proc.h"
#include "util/thread_name.h"

namespace {

using namespace tvle2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ChangeLoopE2E : public E2E {
 protected:
  void TearDown() override {
    churn_ = false;
    for (auto& t : churners_) t.join();
    churners_.clear();
    E2E::TearDown();
  }

  static void touch(const std::string& p) { std::ofstream(p) << "x"; }

  // Polls a live search until `pred` holds for its total; false after 20 s.
  template <typename Pred>
  bool wait_for_total(const std::string& text, Pred pred, std::chrono::seconds limit = 20s) {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      auto r = client::query(paths_, text, 10, std::nullopt, false);
      if (r && !r->offline_built_at && pred(r->total)) return true;
    }
    return false;
  }
  // Polls a live search until `pred` holds for its total, for as long as
  // the daemon goes on taking changes in: its entry count moves, or the
  // threads that take changes in (the event stream's and the change
  // loop's) go on using the processor. A loaded machine makes it slower,
  // not stuck, and a subtree that goes in at one hold moves the count only
  // once it is all read; the suite's time-out guards against a daemon that
  // never ends. False once neither has moved for `stall` with `pred` not
  // holding. The searches polled here are answered on other threads, so
  // they do not count as the daemon's progress.
  template <typename Pred>
  bool wait_for_total_while_progressing(pid_t daemon, const std::string& text, Pred pred,
                                        std::chrono::seconds stall = 30s) {
    client::CallOptions opt;
    opt.read_timeout = 5000ms;
    auto working = [daemon] {
      return tvltest::thread_cpu_ticks(daemon, util::thread_name_prefix("fsevents-runloop")) +
             tvltest::thread_cpu_ticks(daemon, util::thread_name_prefix("change-loop"));
    };
    std::optional<uint64_t> count;
    uint64_t worked = working();
    for (auto moved = Clock::now();; std::this_thread::sleep_for(10ms)) {
      auto r = client::query(paths_, text, 10, std::nullopt, false);
      if (r && !r->offline_built_at && pred(r->total)) return true;
      auto s = client::status(paths_, opt);
      const std::optional<uint64_t> now =
          s && *s && !(*s)->offline ? std::optional<uint64_t>((*s)->entry_count) : std::nullopt;
      const uint64_t work = working();
      if ((now && now != count) || work != worked) {
        count = now;
        worked = work;
        moved = Clock::now();
      } else if (Clock::now() - moved > stall) {
        return false;
      }
    }
  }
  uint64_t live_total(const std::string& text) {
    auto r = client::query(paths_, text, 10, std::nullopt, false);
    return r && !r->offline_built_at ? r->total : ~uint64_t{0};
  }
  void stop_daemon(pid_t d) {
    Outcome stop = run({"stop"});
    ASSERT_EQ(stop.rc, 0) << stop.err;
    int status = 0;
    ASSERT_TRUE(wait_exit(d, &status));
  }
  // A small populated tree made outside the roots, to be moved in.
  std::string outside_tree(const std::string& name) {
    const std::string top = home_ + "/out/" + name;
    fs::create_directories(top + "/inner/deeper");
    touch(top + "/" + name + "-top.txt");
    touch(top + "/inner/" + name + "-mid.txt");
    touch(top + "/inner/deeper/" + name + "-leaf.txt");
    return top;
  }
  bool whole(const std::string& name) {
    return live_total(name + "-top.txt") == 1 && live_total(name + "-mid.txt") == 1 &&
           live_total(name + "-leaf.txt") == 1;
  }
  void start_churn(const std::string& folder) {
    fs::create_directories(folder);
    churn_ = true;
    churners_.emplace_back([this, folder] {
      for (int i = 0; churn_; ++i) {
        std::string p = folder + "/churn" + std::to_string(i % 3);
        if ((i / 3) % 2 == 0)
          touch(p);
        else
          ::unlink(p.c_str());
        std::this_thread::sleep_for(30ms);
      }
    });
  }

  std::atomic<bool> churn_{false};
  std::vector<std::thread> churners_;
};

TEST_F(ChangeLoopE2E, FileMadeWhileAnotherFolderChangesEvery30msIsFoundWithinASecond) {
  fs::create_directories(tree_ + "/node_modules/pkg");
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  // Inside an excluded folder and in an indexed one.
  start_churn(tree_ + "/node_modules/pkg");
  start_churn(tree_ + "/media/busy");
  // The best of three tries, so a moment of load on a shared machine does
  // not decide it; a loop that never gets a quiet stream never finds any.
  double best_ms = 1e9;
  for (int i = 0; i < 3 && best_ms >= 1000; ++i) {
    const std::string name = "fresh" + std::to_string(i) + ".txt";
    const auto t0 = Clock::now();
    touch(tree_ + "/docs/" + name);
    ASSERT_TRUE(wait_for_total(name, [](uint64_t t) { return t == 1; }));
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  EXPECT_LT(best_ms, 1000.0);
}

TEST_F(ChangeLoopE2E, DeepChainMadeAfterReadyDoesNotHoldUpOtherChanges) {
  const pid_t daemon = start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  // As `mkdir -p` makes it: one level after another, each made in the one
  // before, faster than the daemon can follow; a file at the bottom.
  constexpr int kLevels = 2000;
  int fd = ::open(tree_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int file = ::openat(fd, "bottom-of-chain.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
  touch(tree_ + "/docs/beside-the-chain.txt");
  // Seconds in an optimised build, about ten sanitized on a quiet machine;
  // before the chain was walked once it took minutes, or never came. Under
  // load it takes longer still (half a minute sanitized beside a load of
  // 30, the whole chain read in one hold, the count still): the test waits
  // while the chain comes in.
  EXPECT_TRUE(wait_for_total_while_progressing(daemon, "beside-the-chain.txt", [](uint64_t t) { return t == 1; }));
  EXPECT_TRUE(wait_for_total_while_progressing(daemon, "bottom-of-chain.txt", [](uint64_t t) { return t == 1; }));
}

TEST_F(ChangeLoopE2E, DeletedFolderLeavesNoEntries) {
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  ASSERT_EQ(live_total("util.cpp"), 1u);
  fs::remove_all(tree_ + "/src");
  // The removals reach the daemon in whatever order remove_all made them
  // (children before their folder), so one may be applied before another:
  // all of them must be gone in the end.
  auto gone = [this] {
    return live_total("util.cpp") == 0 && live_total("main.cpp") == 0 && live_total("path:lib") == 0;
  };
  bool all_gone = false;
  for (auto until = Clock::now() + 20s; !(all_gone = gone()) && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(all_gone) << "util.cpp " << live_total("util.cpp") << ", main.cpp " << live_total("main.cpp")
                        << ", path:lib " << live_total("path:lib");
}

// A folder renamed back and forth between a few names, each rename seen
// through before the next: every time, the whole subtree is found at the
// new name and the count is the disk's. Names it had before are the risk:
// their old entries, removed, are still known by those paths until the
// next compaction.
TEST_F(ChangeLoopE2E, AFolderRenamedBackToEarlierNamesKeepsItsWholeSubtree) {
  for (int d = 0; d < 8; ++d) {
    const std::string sub = tree_ + "/big/sub" + std::to_string(d);
    fs::create_directories(sub + "/deeper");
    for (int f = 0; f < 12; ++f) touch(sub + "/f" + std::to_string(f));
    touch(sub + "/deeper/leaf" + std::to_string(d));
  }
  touch(tree_ + "/big/zz_marker_file");
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  client::CallOptions opt;
  opt.read_timeout = 5000ms;
  auto entries = [&]() -> int64_t {
    auto s = client::status(paths_, opt);
    return s && *s && !(*s)->offline ? int64_t{(*s)->entry_count} : -1;
  };
  const int64_t whole_tree = entries();
  ASSERT_GT(whole_tree, 100);
  const char* names[] = {"big", "bag", "big", "bog", "bag", "big", "bog", "big", "bag"};
  for (size_t i = 1; i < std::size(names); ++i) {
    SCOPED_TRACE(std::string("rename ") + std::to_string(i) + " to " + names[i]);
    fs::rename(tree_ + "/" + names[i - 1], tree_ + "/" + names[i]);
    const std::string at = std::string("path:/t/") + names[i] + "/";
    ASSERT_TRUE(wait_for_total(std::string("path:/t/") + names[i] + " zz_marker_file",
                               [](uint64_t t) { return t == 1; }));
    ASSERT_TRUE(wait_for_total(at + " path:deeper leaf", [](uint64_t t) { return t == 8; }));
    ASSERT_TRUE(tvltest::eventually([&] { return entries() == whole_tree; }, 20s, 10ms)) << entries();
  }
}

// A scan root deleted stops being searchable and shows in status as a bad
// root; made again, it is crawled and followed live once more.
TEST_F(ChangeLoopE2E, DeletedRootIsClearedAndARecreatedOneIsWatchedAgain) {
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  ASSERT_EQ(live_total("util.cpp"), 1u);
  fs::remove_all(tree_);
  ASSERT_TRUE(wait_for_total("report", [](uint64_t n) { return n == 0; }));
  ASSERT_TRUE(wait_for_total("util.cpp", [](uint64_t n) { return n == 0; }));
  client::CallOptions opt;
  opt.read_timeout = 5000ms;
  auto gap_for_root = [&] {
    auto s = client::status(paths_, opt);
    if (!s || !*s) return false;
    for (const auto& g : (*s)->gaps)
      if (g.path == tree_) return true;
    return false;
  };
  EXPECT_TRUE(gap_for_root());

  fs::create_directories(tree_ + "/back");
  touch(tree_ + "/back/returned.txt");
  ASSERT_TRUE(wait_for_total("returned.txt", [](uint64_t n) { return n == 1; }));
  ASSERT_TRUE(wait_state("ready"));
  EXPECT_FALSE(gap_for_root());
  // Watched again: a change in it is seen live.
  touch(tree_ + "/back/later.txt");
  EXPECT_TRUE(wait_for_total("later.txt", [](uint64_t n) { return n == 1; }));
}

// Out of inotify watches (a limit of our own, not the kernel's): status
// names the folders that are not followed, and a restart's replay still
// finds what changed in them while the daemon was stopped.
TEST_F(ChangeLoopE2E, FoldersBeyondTheWatchLimitShowInStatusAndTheReplayChecksThem) {
  constexpr int kFolders = 12;
  for (int i = 0; i < kFolders; ++i) fs::create_directories(tree_ + "/many/f" + std::to_string(i));
  auto limited = [&] {
    auto e = env(true);
    e.push_back("TVL_TEST_WATCH_LIMIT=6");
    return e;
  };
  pid_t d = spawn({"start"}, limited(), home_ + "/d.out", home_ + "/d.err");
  pids_.push_back(d);
  ASSERT_TRUE(wait_state("ready"));
  client::CallOptions opt;
  opt.read_timeout = 5000ms;
  auto unwatched = [&] {
    auto s = client::status(paths_, opt);
    EXPECT_TRUE(s && *s) << (s ? "offline" : s.error().to_string());
    size_t n = 0;
    if (s && *s)
      for (const auto& g : (*s)->gaps) n += g.reason.find("inotify 监视数已达上限") != std::string::npos;
    return n;
  };
  // The first build is "ready" a moment before its stream is handed on.
  bool shown_unwatched = false;
  for (auto until = Clock::now() + 20s; !(shown_unwatched = unwatched() > 0) && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(shown_unwatched) << slurp(home_ + "/d.err");
  Outcome shown = run({"status"});
  EXPECT_THAT(shown.out, HasSubstr("inotify 监视数已达上限"));
  stop_daemon(d);

  // Unwatched folders change while the daemon is stopped.
  for (int i = kFolders - 10; i < kFolders; ++i)
    touch(tree_ + "/many/f" + std::to_string(i) + "/whilestopped.txt");
  d = spawn({"start"}, limited(), home_ + "/d2.out", home_ + "/d2.err");
  pids_.push_back(d);
  ASSERT_TRUE(wait_state("ready"));
  EXPECT_TRUE(wait_for_total("whilestopped.txt", [](uint64_t n) { return n == 10; }))
      << live_total("whilestopped.txt");
}

// Out of watches, status says what is true of the folders not followed:
// their names are indexed, only their changes go unseen, and every one of
// them is counted, not only those listed.
TEST_F(ChangeLoopE2E, FoldersNotFollowedReadAsIndexedAndAreCountedWhole) {
  // Some 37 folders for 6 watches: many more not followed than are listed.
  for (int i = 0; i < 30; ++i) fs::create_directories(tree_ + "/many/f" + std::to_string(i));
  auto e = env(true);
  e.push_back("TVL_TEST_WATCH_LIMIT=6");
  pids_.push_back(spawn({"start"}, e, home_ + "/d.out", home_ + "/d.err"));
  ASSERT_TRUE(wait_state("ready"));
  Outcome shown;
  ASSERT_TRUE(tvltest::eventually(
      [&] {
        shown = run({"status"});
        return shown.out.find("inotify 监视数已达上限") != std::string::npos;
      },
      20s, 20ms))
      << slurp(home_ + "/d.err");
  EXPECT_THAT(shown.out, ::testing::Not(HasSubstr("权限缺口")));
  // The count the reason gives is the count the header gives.
  const size_t at = shown.out.find("(共 ");
  ASSERT_NE(at, std::string::npos) << shown.out;
  const int unwatched = std::atoi(shown.out.c_str() + at + std::strlen("(共 "));
  ASSERT_GT(unwatched, 20) << shown.out;
  EXPECT_THAT(shown.out, HasSubstr("\n变化未跟踪(" + std::to_string(unwatched) + " 个目录,已收录):\n"));
  EXPECT_THAT(shown.out, HasSubstr("\n  … 其余 " + std::to_string(unwatched - 20) + " 个\n"));
  // Indexed all the same.
  EXPECT_EQ(live_total("f29"), 1u);
}

TEST_F(ChangeLoopE2E, PopulatedFolderMovedInIsWhollySearchableLiveAndAfterARestart) {
  pid_t d = start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  fs::rename(outside_tree("live"), tree_ + "/docs/live");
  ASSERT_TRUE(wait_for_total("live-leaf.txt", [](uint64_t t) { return t == 1; }));
  EXPECT_TRUE(whole("live"));

  stop_daemon(d);
  fs::rename(outside_tree("cold"), tree_ + "/src/cold");
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  // Searchable as soon as the state reads "ready", not some time after.
  EXPECT_TRUE(whole("cold"));
  EXPECT_TRUE(whole("live"));
}

TEST_F(ChangeLoopE2E, ChangesMadeWhileStoppedAreFoundAfterTheReplay) {
  pid_t d = start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  stop_daemon(d);
  touch(tree_ + "/docs/offline-made.txt");
  fs::remove(tree_ + "/media/clip.mp4");
  fs::create_directories(tree_ + "/src/lib/newdir");
  touch(tree_ + "/src/lib/newdir/nested-made.txt");
  start_daemon();
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_state("ready", &seen));
  // The replay shows "reconciling" (when a poll catches it) and then "ready".
  auto rec = std::find(seen.begin(), seen.end(), "reconciling");
  if (rec != seen.end()) {
    EXPECT_LT(rec - seen.begin(), std::find(seen.begin(), seen.end(), "ready") - seen.begin());
  }
  EXPECT_EQ(live_total("offline-made.txt"), 1u);
  EXPECT_EQ(live_total("nested-made.txt"), 1u);
  EXPECT_EQ(live_total("clip.mp4"), 0u);
  Outcome s = run({"status"});
  EXPECT_THAT(s.out, ::testing::StartsWith("状态: 就绪\n"));
}

TEST_F(ChangeLoopE2E, TenThousandFilesInABurstAreAllFoundAndPersistedWithoutTheThirtySecondWait) {
  fs::create_directories(tree_ + "/bulk");
  // Started from index.bin, "ready" comes only after the replay's end and
  // its persist: nothing else resets the pending count during the burst.
  pid_t first = start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  stop_daemon(first);
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  const auto t0 = Clock::now();
  for (int i = 0; i < 10'000; ++i) touch(tree_ + "/bulk/bulkfile" + std::to_string(i));
  ASSERT_TRUE(wait_for_total("bulkfile", [](uint64_t t) { return t == 10'000; }));
  // Written to index.bin by the pending-count rule, well before the age
  // rule's 30 s would.
  bool persisted = false;
  while (!persisted && Clock::now() - t0 < 25s) {
    auto off = client::offline_status(paths_);
    persisted = off && off->entry_count >= 11 + 1 + 10'000;
    if (!persisted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(persisted);
}

TEST_F(ChangeLoopE2E, RemovingMoreThanAFifthOfTheEntriesCompactsTheIndex) {
  fs::create_directories(tree_ + "/many");
  for (int i = 0; i < 100; ++i) touch(tree_ + "/many/m" + std::to_string(i));
  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  ASSERT_EQ(live_total("path:many"), 100u);
  fs::remove_all(tree_ + "/many");
  ASSERT_TRUE(wait_for_total("path:many", [](uint64_t t) { return t == 0; }));
  bool compacted = false;
  for (auto until = Clock::now() + 20s; !compacted && Clock::now() < until; std::this_thread::sleep_for(10ms))
    compacted = slurp(paths_.log_file()).find("[INFO] 索引整理:条目 ") != std::string::npos;
  EXPECT_TRUE(compacted);
  // Searches and later changes go on with the compacted index.
  touch(tree_ + "/docs/after-compaction.txt");
  EXPECT_TRUE(wait_for_total("after-compaction.txt", [](uint64_t t) { return t == 1; }));
  EXPECT_EQ(live_total("report"), 2u);
}

// A root is a folder's bytes, whatever its name: one whose name is not
// UTF-8 is watched by those bytes, as it is crawled, on a first build and on
// a start from the file alike; so is one reached through a link (whose
// stream walks the tree itself).
TEST_F(ChangeLoopE2E, ARootWhoseNameIsNotUtf8IsFollowedOnAFirstBuildAndAfterACleanStop) {
  struct Case {
    const char* folder;
    const char* link;  // the root names the folder through it, when given
  } cases[] = {{"r\xff", nullptr}, {"s\xfe", "l\xfd"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link ? "through a link" : "the folder itself");
    const std::string folder = home_ + "/" + c.folder;
    fs::create_directories(folder + "/inner");
    touch(folder + "/inner/zqbefore.txt");
    roots_ = folder;
    if (c.link) {
      roots_ = home_ + "/" + c.link;
      fs::create_directory_symlink(folder, roots_);
    }
    fs::remove_all(paths_.data_dir);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first build" : "start from the file");
      const std::string n = std::to_string(round);
      pid_t d = start_daemon();
      ASSERT_TRUE(wait_state("ready"));
      ASSERT_EQ(live_total("zqbefore.txt"), 1u);
      touch(folder + "/zqfile" + n + ".txt");
      fs::create_directories(folder + "/inner/zqfolder" + n);
      EXPECT_TRUE(wait_for_total("zqfile" + n, [](uint64_t t) { return t == 1; })) << slurp(home_ + "/d.err");
      EXPECT_TRUE(wait_for_total("zqfolder" + n, [](uint64_t t) { return t == 1; }));
      // And what is made in the new folder: it is watched too.
      touch(folder + "/inner/zqfolder" + n + "/zqdeep" + n + ".txt");
      EXPECT_TRUE(wait_for_total("zqdeep" + n, [](uint64_t t) { return t == 1; }));
      Outcome s = run({"status"});
      EXPECT_THAT(s.out, ::testing::StartsWith("状态: 就绪\n"));
      EXPECT_THAT(slurp(home_ + "/d.err"), ::testing::Not(HasSubstr("无法监视")));
      stop_daemon(d);
    }
  }
}

TEST_F(ChangeLoopE2E, ExclusionAddedThenStoppedOrKilledIsAppliedForGood) {
  struct Case {
    const char* folder;
    const char* probe;
    bool kill;
  } cases[] = {{"docs", "report", false}, {"media", "clip", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    pid_t d = start_daemon();
    ASSERT_TRUE(wait_state("ready"));
    ASSERT_GT(live_total(c.probe), 0u);
    Outcome add = run({"exclude", "add", tree_ + "/" + c.folder});
    ASSERT_EQ(add.rc, 0) << add.err;
    if (c.kill) {
      ::kill(d, SIGKILL);
      int status = 0;
      ASSERT_TRUE(wait_exit(d, &status));
    } else {
      stop_daemon(d);
    }
    // Also after a second restart: the change is not undone.
    for (int round = 0; round < 2; ++round) {
      pid_t again = start_daemon();
      ASSERT_TRUE(wait_state("ready"));
      EXPECT_EQ(live_total(c.probe), 0u) << "round " << round;
      stop_daemon(again);
    }
  }
}

}  // namespace
