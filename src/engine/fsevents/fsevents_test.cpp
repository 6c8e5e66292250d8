#include "engine/fsevents/fsevents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/fsevents/inotify_translate.h"
#include "util/log.h"
#include "util/paths.h"
#include "testing/as_nobody.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"

namespace engine::fsevents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kCreated = kFSEventStreamEventFlagItemCreated;
constexpr uint32_t kRemoved = kFSEventStreamEventFlagItemRemoved;
constexpr uint32_t kRenamed = kFSEventStreamEventFlagItemRenamed;
constexpr uint32_t kFile = kFSEventStreamEventFlagItemIsFile;
constexpr uint32_t kDir = kFSEventStreamEventFlagItemIsDir;
constexpr double kLatency = 0.01;

class FsEventsTest : public ::testing::Test {
 protected:
  tvltest::TempDir tmp_{"fse"};
  void SetUp() override {
    dir_ = fs::canonical(tmp_.path()).string();
    root_ = dir_ + "/root";
    fs::create_directory(root_);
  }

  static void touch(const std::string& path) { std::ofstream(path).put('x'); }

  static std::vector<std::string> v(std::initializer_list<std::string> l) { return l; }

  // Places the watch of the folder at `path` as a crawl does, through a
  // descriptor of it; false when it cannot be opened.
  static bool place_at(inotify::Placer& placer, const std::string& path, bool root) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    placer.watch(fd, path, root);
    ::close(fd);
    return true;
  }

  // Whether what was received ends with the end of a replay or a crawl.
  static bool ends_history(const std::vector<FseEvent>& s) {
    return !s.empty() && (s.back().flags & kFSEventStreamEventFlagHistoryDone);
  }

  Started start(std::vector<std::string> paths, uint64_t since = kFSEventStreamEventIdSinceNow) {
    auto r = start_stream(paths, since, kFSEventStreamCreateFlagFileEvents, kLatency);
    // Ends the test as failed with the reason; reading on would take a
    // stream out of an error and join a thread that was never started.
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
  }

  // Receives into `seen` until `done` holds for it, or 5 s pass.
  static bool wait_until(util::Receiver<FseEvent>& rx, std::vector<FseEvent>& seen,
                         const std::function<bool(const std::vector<FseEvent>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done(seen)) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return false;
      auto e = rx.recv_timeout(left);
      if (!e) {
        if (e.error() == util::RecvError::Disconnected) return done(seen);
        continue;
      }
      seen.push_back(std::move(*e));
    }
    return true;
  }

  static bool has(const std::vector<FseEvent>& seen, const std::string& path, uint32_t flags) {
    for (const FseEvent& e : seen)
      if (e.path == path && (e.flags & flags) == flags) return true;
    return false;
  }
  static bool has_path(const std::vector<FseEvent>& seen, const std::string& path) { return has(seen, path, 0); }

  // A file the consumer will learn of: reported itself, or its folder
  // reported whole after that folder's watch existed.
  static bool covered(const std::vector<FseEvent>& seen, const std::string& file) {
    return has_path(seen, file) ||
           has(seen, inotify::folder_event_path(util::paths::parent(file)), kFSEventStreamEventFlagNone);
  }

  bool wait_for(util::Receiver<FseEvent>& rx, std::vector<FseEvent>& seen, const std::string& path,
                uint32_t flags = 0) {
    return wait_until(rx, seen, [&](const auto& s) { return has(s, path, flags); });
  }

  static size_t count_dir(const char* d) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(d)) (void)e, ++n;
    return n;
  }

  // A joined thread leaves /proc a moment after join returns.
  static bool settles(const std::function<size_t()>& count, size_t want) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (count() != want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  static size_t threads() { return count_dir("/proc/self/task"); }

  std::string dir_, root_;
};

TEST_F(FsEventsTest, CreateDeleteAndRenameOfFilesAndFolders) {
  auto [stream, rx] = start(v({root_}));
  std::vector<FseEvent> seen;

  fs::create_directory(root_ + "/d");
  // Once the folder's whole-folder event is out, its watch exists.
  ASSERT_TRUE(wait_for(rx, seen, root_ + "/d", kCreated | kDir));
  ASSERT_TRUE(wait_for(rx, seen, inotify::folder_event_path(root_ + "/d")));

  touch(root_ + "/f");
  fs::rename(root_ + "/f", root_ + "/d/g");
  fs::rename(root_ + "/d", root_ + "/e");
  fs::remove(root_ + "/e/g");  // reported under the folder's new path
  fs::remove(root_ + "/e");
  ASSERT_TRUE(wait_for(rx, seen, root_ + "/e", kRemoved | kDir));

  EXPECT_TRUE(has(seen, root_ + "/f", kCreated | kFile));
  EXPECT_TRUE(has(seen, root_ + "/f", kRenamed | kFile));
  EXPECT_TRUE(has(seen, root_ + "/d/g", kRenamed | kFile));
  EXPECT_TRUE(has(seen, root_ + "/d", kRenamed | kDir));
  EXPECT_TRUE(has(seen, root_ + "/e", kRenamed | kDir));
  EXPECT_TRUE(has(seen, root_ + "/e/g", kRemoved | kFile));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1].id, seen[i].id);
}

TEST_F(FsEventsTest, FilesMadeRightAfterMkdirPAreAllReported) {
  auto [stream, rx] = start(v({root_}));
  fs::create_directories(root_ + "/a/b/c");
  std::vector<std::string> files;
  for (const char* f : {"/a/b/c/1", "/a/b/c/2", "/a/b/c/3", "/a/b/x", "/a/y"}) {
    files.push_back(root_ + f);
    touch(files.back());
  }
  std::vector<FseEvent> seen;
  EXPECT_TRUE(wait_until(rx, seen, [&](const auto& s) {
    for (const auto& f : files)
      if (!covered(s, f)) return false;
    return true;
  }));
  // And the deepest folder is watched from then on.
  touch(root_ + "/a/b/c/later");
  EXPECT_TRUE(wait_for(rx, seen, root_ + "/a/b/c/later", kCreated | kFile));
}

TEST_F(FsEventsTest, PopulatedFolderMovedInIsReportedWholeAndMovedOutIsDropped) {
  const std::string out = dir_ + "/outside";
  fs::create_directories(out + "/x/y/z");
  touch(out + "/x/top");
  touch(out + "/x/y/z/deep");
  auto [stream, rx] = start(v({root_}));
  std::vector<FseEvent> seen;

  fs::rename(out + "/x", root_ + "/x");
  ASSERT_TRUE(wait_until(rx, seen, [&](const auto& s) {
    return has(s, root_ + "/x", kRenamed | kDir) && covered(s, root_ + "/x/top") &&
           covered(s, root_ + "/x/y/z/deep") && has_path(s, inotify::folder_event_path(root_ + "/x/y"));
  }));
  touch(root_ + "/x/y/z/new");
  ASSERT_TRUE(wait_for(rx, seen, root_ + "/x/y/z/new", kCreated | kFile));

  fs::rename(root_ + "/x", out + "/gone");
  touch(out + "/gone/y/after");
  touch(root_ + "/sentinel");
  seen.clear();
  ASSERT_TRUE(wait_for(rx, seen, root_ + "/sentinel", kCreated));
  EXPECT_TRUE(has(seen, root_ + "/x", kRenamed | kDir));
  for (const FseEvent& e : seen) {
    EXPECT_FALSE(e.path.starts_with(out)) << e.path;
    EXPECT_FALSE(e.path.starts_with(root_ + "/x/")) << e.path;
  }
}

TEST_F(FsEventsTest, FolderRenamedWithinTheTreeIsReportedAtItsNewPlace) {
  fs::create_directories(root_ + "/p/q");
  touch(root_ + "/p/q/file");
  auto [stream, rx] = start(v({root_}));
  std::vector<FseEvent> seen;
  fs::rename(root_ + "/p", root_ + "/p2");
  ASSERT_TRUE(wait_until(rx, seen, [&](const auto& s) {
    return has(s, root_ + "/p", kRenamed | kDir) && has(s, root_ + "/p2", kRenamed | kDir) &&
           covered(s, root_ + "/p2/q/file");
  }));
  touch(root_ + "/p2/q/new");
  EXPECT_TRUE(wait_for(rx, seen, root_ + "/p2/q/new", kCreated | kFile));
}

// The walk a record starts reads the disk as it is by then, which may be
// several changes on: here a folder renamed away and made again under its
// old name, with a folder inside, before the first rename is translated.
// Watches the walk finds known at another place are where the disk has
// them, and what happens in them later is reported there.
TEST_F(FsEventsTest, FoldersAWalkFindsMovedOnAreReportedWhereTheyAre) {
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) fs::create_directories(root_ + "/w" + std::to_string(i) + "/i");
  auto [stream, rx] = start(v({root_}));
  for (int i = 0; i < kRounds; ++i) {
    const std::string w = root_ + "/w" + std::to_string(i);
    // Back to back, faster than the stream translates them.
    ASSERT_EQ(::rename((w + "/i").c_str(), (w + "/a").c_str()), 0);
    ASSERT_EQ(::rename((w + "/a").c_str(), (w + "/b").c_str()), 0);
    ASSERT_EQ(::mkdir((w + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((w + "/a/s").c_str(), 0755), 0);
  }
  // Every record of the changes is translated once this one is.
  std::vector<FseEvent> seen;
  touch(root_ + "/caught-up");
  ASSERT_TRUE(wait_for(rx, seen, root_ + "/caught-up", kCreated | kFile));
  for (int i = 0; i < kRounds; ++i) touch(root_ + "/w" + std::to_string(i) + "/a/s/later");
  auto reported = [&](const std::vector<FseEvent>& s) {
    int n = 0;
    for (const FseEvent& e : s) n += e.path.ends_with("/later") && (e.flags & kCreated);
    return n == kRounds;
  };
  ASSERT_TRUE(wait_until(rx, seen, reported));
  for (const FseEvent& e : seen)
    if (e.path.ends_with("/later") && (e.flags & kCreated)) { EXPECT_TRUE(e.path.ends_with("/a/s/later")) << e.path; }
}

TEST_F(FsEventsTest, RootGivenThroughALinkReportsCanonicalPaths) {
  fs::create_directory_symlink(root_, dir_ + "/link");
  auto [stream, rx] = start(v({dir_ + "/link"}));
  touch(root_ + "/f");
  std::vector<FseEvent> seen;
  EXPECT_TRUE(wait_for(rx, seen, root_ + "/f", kCreated | kFile));
}

TEST_F(FsEventsTest, SinceNowReplaysNothingAndAPastIdReplaysThenEndsOnce) {
  const uint64_t before = current_event_id();
  fs::create_directories(root_ + "/a/b");
  fs::create_directory(root_ + "/c");
  auto history_done = [](const std::vector<FseEvent>& s) {
    size_t n = 0;
    for (const FseEvent& e : s) n += (e.flags & kFSEventStreamEventFlagHistoryDone) ? 1 : 0;
    return n;
  };
  {
    auto [stream, rx] = start(v({root_}));
    touch(root_ + "/now");
    std::vector<FseEvent> seen;
    ASSERT_TRUE(wait_for(rx, seen, root_ + "/now", kCreated));
    EXPECT_EQ(history_done(seen), 0u);
    EXPECT_FALSE(has_path(seen, inotify::folder_event_path(root_ + "/a")));
  }
  auto [stream, rx] = start(v({root_}), before);
  std::vector<FseEvent> seen;
  ASSERT_TRUE(wait_until(rx, seen, [&](const auto& s) { return history_done(s) == 1; }));
  // Every folder changed since `before` comes before the end of the replay.
  for (const char* f : {"", "/a", "/a/b", "/c"})
    EXPECT_TRUE(has(seen, inotify::folder_event_path(root_ + f), kFSEventStreamEventFlagNone)) << f;
  EXPECT_TRUE(seen.back().flags & kFSEventStreamEventFlagHistoryDone);
  for (const FseEvent& e : seen) EXPECT_GT(e.id, before);

  touch(root_ + "/sentinel");
  ASSERT_TRUE(wait_for(rx, seen, root_ + "/sentinel", kCreated));
  EXPECT_EQ(history_done(seen), 1u);
}

// A replay looks at what changed after its id, and again at the folders
// changed within its slack before the id: coarse time stamps, and a change
// made just as the id was drawn, must still count.
TEST_F(FsEventsTest, AReplayAlsoLooksAtWhatChangedJustBeforeItsId) {
  fs::create_directories(root_ + "/before");
  fs::create_directories(root_ + "/after");
  touch(root_ + "/before/x");
  const uint64_t changed = current_event_id();
  // Well past the kernel clock's lag, well inside the slack.
  ASSERT_TRUE(tvltest::eventually([&] { return current_event_id() > changed + 300'000'000; }));
  const uint64_t since = current_event_id();
  touch(root_ + "/after/y");
  auto r = start_stream(v({root_}), since, kFSEventStreamCreateFlagFileEvents, kLatency);
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<FseEvent> seen;
  ASSERT_TRUE(wait_until(r->second, seen, ends_history));
  EXPECT_TRUE(has_path(seen, inotify::folder_event_path(root_ + "/after")));
  EXPECT_TRUE(has_path(seen, inotify::folder_event_path(root_ + "/before")));
  EXPECT_TRUE(has_path(seen, inotify::folder_event_path(root_)));
  r->first.stop();
}

// A folder its owner made unreadable since the id: the walk can neither
// watch nor list it, but its own time says it changed, and the consumer's
// diff of it then learns it is refused.
TEST_F(FsEventsTest, AReplayReportsAFolderHiddenSinceItsIdThatItCannotRead) {
  fs::create_directories(root_ + "/hidden/inner");
  ::chmod(dir_.c_str(), 0755);
  for (const char* f : {"", "/hidden", "/hidden/inner"})
    ASSERT_EQ(::lchown((root_ + f).c_str(), tvltest::kNobody, tvltest::kNobody), 0);
  auto got = tvltest::as_nobody([&] {
    const uint64_t before = current_event_id();
    if (::chmod((root_ + "/hidden").c_str(), 0) != 0) return std::string("chmod failed");
    auto r = start_stream(v({root_}), before, kFSEventStreamCreateFlagFileEvents, kLatency);
    if (!r) return r.error().to_string();
    std::vector<FseEvent> seen;
    if (!wait_until(r->second, seen, ends_history))
      return std::string("no end of replay");
    return std::string(has_path(seen, inotify::folder_event_path(root_ + "/hidden")) ? "replayed" : "not replayed");
  });
  ::chmod((root_ + "/hidden").c_str(), 0755);
  if (!got) GTEST_SKIP() << "cannot drop privileges to uid 65534 here";
  EXPECT_EQ(*got, "replayed");
}

// A stream whose watches a crawl places: it walks and replays nothing, so
// only the folders placed (and folders that appear in them later) report.
TEST_F(FsEventsTest, CrawlPlacedWatchesAloneReportAndNothingIsReplayed) {
  fs::create_directories(root_ + "/a/unplaced");
  fs::create_directories(root_ + "/b");
  auto r = start_stream_for_crawl(v({root_}), kFSEventStreamCreateFlagFileEvents, kLatency);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto& [stream, rx] = r->started;
  inotify::Placer& placer = *r->placer;
  EXPECT_FALSE(placer.watched_a_root());
  auto place = [&](const std::string& path, bool root) { ASSERT_TRUE(place_at(placer, path, root)) << path; };
  place(root_, true);
  place(root_ + "/a", false);
  EXPECT_TRUE(placer.watched_a_root());

  touch(root_ + "/b/unwatched.txt");
  touch(root_ + "/a/unplaced/unwatched.txt");
  touch(root_ + "/a/seen.txt");
  fs::create_directory(root_ + "/a/new");
  std::vector<FseEvent> seen;
  ASSERT_TRUE(wait_for(rx, seen, inotify::folder_event_path(root_ + "/a/new")));
  touch(root_ + "/a/new/inside.txt");
  touch(root_ + "/last.txt");
  ASSERT_TRUE(wait_for(rx, seen, root_ + "/last.txt", kCreated | kFile));
  EXPECT_TRUE(covered(seen, root_ + "/a/new/inside.txt"));
  EXPECT_TRUE(has(seen, root_ + "/a/seen.txt", kCreated | kFile));
  for (const FseEvent& e : seen) {
    EXPECT_EQ(e.path.find("unwatched"), std::string::npos) << e.path;
    EXPECT_EQ(e.flags & kFSEventStreamEventFlagHistoryDone, 0u) << e.path;
  }
  stream.stop();
  // Nothing happens once the stream has stopped.
  place(root_ + "/b", false);
}

// Placers on many threads at once, as a crawl's workers place them: every
// folder placed reports, whichever thread placed it.
TEST_F(FsEventsTest, CrawlPlacedWatchesFromManyThreadsAllReport) {
  constexpr int kThreads = 6, kEach = 25;
  for (int i = 0; i < kThreads * kEach; ++i) fs::create_directory(root_ + "/d" + std::to_string(i));
  auto r = start_stream_for_crawl(v({root_}), kFSEventStreamCreateFlagFileEvents, kLatency);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto& [stream, rx] = r->started;
  inotify::Placer& placer = *r->placer;
  auto place = [&](const std::string& path, bool root) { return place_at(placer, path, root); };
  ASSERT_TRUE(place(root_, true));
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = t * kEach; i < (t + 1) * kEach; ++i)
        if (!place(root_ + "/d" + std::to_string(i), false)) ++failed;
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(failed.load(), 0);
  for (int i = 0; i < kThreads * kEach; ++i) touch(root_ + "/d" + std::to_string(i) + "/f");
  std::vector<FseEvent> seen;
  auto all_seen = [&](const std::vector<FseEvent>& s) {
    for (int i = 0; i < kThreads * kEach; ++i)
      if (!has(s, root_ + "/d" + std::to_string(i) + "/f", kCreated | kFile)) return false;
    return true;
  };
  EXPECT_TRUE(wait_until(rx, seen, all_seen));
  stream.stop();
}

// A crawl meets a folder again at a new place: it was moved, after the
// crawl had read it, into a part the crawl had not read yet, so the kernel
// reported only the first half of the rename, and the run loop reads that
// record only after the crawl has placed the folder there (its queue was
// held, as a busy crawl holds it). The folder, and what lies below it,
// report from where it is, also when it went back before any record was
// read.
TEST_F(FsEventsTest, AFolderMovedDuringACrawlIntoAPartNotYetReadIsFollowedThere) {
  for (bool back : {false, true}) {
    SCOPED_TRACE(back ? "moved there and back" : "moved there");
    fs::remove_all(root_);
    fs::create_directories(root_ + "/a/x/inner");
    fs::create_directories(root_ + "/b");
    auto r = start_stream_for_crawl(v({root_}), kFSEventStreamCreateFlagFileEvents, kLatency);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto& [stream, rx] = r->started;
    inotify::Placer& placer = *r->placer;
    auto place = [&](const std::string& path, bool root) { ASSERT_TRUE(place_at(placer, path, root)) << path; };
    inotify::hold_reads_for_tests(true);
    place(root_, true);
    place(root_ + "/a", false);
    place(root_ + "/a/x", false);
    place(root_ + "/a/x/inner", false);
    fs::rename(root_ + "/a/x", root_ + "/b/y");
    place(root_ + "/b", false);
    place(root_ + "/b/y", false);
    place(root_ + "/b/y/inner", false);
    if (back) fs::rename(root_ + "/b/y", root_ + "/a/x");
    inotify::hold_reads_for_tests(false);
    placer.crawl_done();
    std::vector<FseEvent> seen;
    ASSERT_TRUE(wait_until(rx, seen, ends_history));
    const std::string at = root_ + (back ? "/a/x" : "/b/y");
    touch(at + "/new.txt");
    touch(at + "/inner/new.txt");
    EXPECT_TRUE(wait_for(rx, seen, at + "/new.txt", kCreated | kFile));
    EXPECT_TRUE(wait_for(rx, seen, at + "/inner/new.txt", kCreated | kFile));
    stream.stop();
  }
}

// The inotify descriptor and watch descriptor of each inode this process
// watches, from /proc/self/fdinfo.
std::map<ino_t, std::pair<int, int>> watched_inodes() {
  std::map<ino_t, std::pair<int, int>> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
    const int fd = std::atoi(e.path().filename().c_str());
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
      unsigned wd = 0;
      unsigned long ino = 0;
      if (std::sscanf(line.c_str(), "inotify wd:%x ino:%lx", &wd, &ino) == 2)
        out[static_cast<ino_t>(ino)] = {fd, static_cast<int>(wd)};
    }
  }
  return out;
}

// A crawl's stream has several instances, and a folder moved from a folder
// watched on one into a folder watched on another gets the two halves of
// its rename from two queues: they still make one rename, and the folder
// keeps its watches.
TEST_F(FsEventsTest, AFolderMovedBetweenFoldersOfTwoInstancesIsOneRename) {
  inotify::set_crawl_instances_for_tests(4);
  struct Reset {
    ~Reset() { inotify::set_crawl_instances_for_tests(0); }
  } reset;
  constexpr int kParents = 8;
  for (int i = 0; i < kParents; ++i) fs::create_directories(root_ + "/p" + std::to_string(i) + "/c/inner");
  auto r = start_stream_for_crawl(v({root_}), kFSEventStreamCreateFlagFileEvents, kLatency);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto& [stream, rx] = r->started;
  inotify::Placer& placer = *r->placer;
  auto place = [&](const std::string& path, bool root) { ASSERT_TRUE(place_at(placer, path, root)) << path; };
  place(root_, true);
  for (int i = 0; i < kParents; ++i) {
    const std::string p = root_ + "/p" + std::to_string(i);
    place(p, false);
    place(p + "/c", false);
    place(p + "/c/inner", false);
  }
  placer.crawl_done();
  std::vector<FseEvent> seen;
  ASSERT_TRUE(wait_until(rx, seen, ends_history));
  // The instance and watch descriptor of a folder.
  auto watch_of = [](const std::string& path) -> std::pair<int, int> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {-1, -1};
    const auto watched = watched_inodes();
    auto it = watched.find(st.st_ino);
    return it == watched.end() ? std::pair{-1, -1} : it->second;
  };
  // Two parents whose watches are on two instances.
  int from = -1, to = -1;
  for (int i = 0; i < kParents && to < 0; ++i)
    for (int j = 0; j < kParents && to < 0; ++j) {
      const auto a = watch_of(root_ + "/p" + std::to_string(i));
      const auto b = watch_of(root_ + "/p" + std::to_string(j));
      if (a.first >= 0 && b.first >= 0 && a.first != b.first) from = i, to = j;
    }
  if (to < 0) GTEST_SKIP() << "every parent on one instance";
  const std::string old_path = root_ + "/p" + std::to_string(from) + "/c";
  const std::string new_path = root_ + "/p" + std::to_string(to) + "/moved";
  const auto inner_watch = watch_of(old_path + "/inner");
  ASSERT_GE(inner_watch.first, 0);
  seen.clear();
  fs::rename(old_path, new_path);
  ASSERT_TRUE(wait_until(rx, seen, [&](const auto& s) {
    return has(s, old_path, kRenamed | kDir) && has(s, new_path, kRenamed | kDir);
  }));
  // After the rename is known: a record read in the same pass as its two
  // halves, from a third instance, has no order with them, and may name
  // the old place; the folders reported at the new place (the moved tree is
  // walked there) then cover what it names.
  touch(new_path + "/inner/after");
  ASSERT_TRUE(wait_for(rx, seen, new_path + "/inner/after", kCreated | kFile));
  // The same watch, known at the new place: a folder moved out and one
  // moved in would have had its watches removed and placed anew.
  EXPECT_EQ(watch_of(new_path + "/inner"), inner_watch);
  stream.stop();
}

TEST(FsEventsReplay, TooManyChangedFoldersBecomeOneRescan) {
  struct Case {
    size_t changed, folders;
    bool rescan;
  };
  for (const Case& c : {Case{5, 5, false}, Case{100, 100, false}, Case{101, 101, true},
                        Case{101, 10'000, false}, Case{2'000, 10'000, false}, Case{2'001, 10'000, true},
                        Case{0, 0, false}})
    EXPECT_EQ(inotify::replay_too_many(c.changed, c.folders), c.rescan) << c.changed << "/" << c.folders;
}

TEST_F(FsEventsTest, StopAnyNumberOfTimes) {
  auto [stream, rx] = start(v({root_}));
  EXPECT_TRUE(stream.running());
  stream.stop();
  EXPECT_FALSE(stream.running());
  stream.stop();
  FseStream moved = std::move(stream);
  moved.stop();
  EXPECT_FALSE(moved.running());
  EXPECT_EQ(rx.recv_timeout(1s).error(), util::RecvError::Disconnected);
}

TEST_F(FsEventsTest, EventsQueuedBeforeStopAreDeliveredThenTheChannelCloses) {
  auto [stream, rx] = start(v({root_}));
  for (const char* f : {"/1", "/2", "/3"}) touch(root_ + f);
  stream.stop();
  std::vector<std::string> paths;
  for (;;) {
    auto e = rx.recv_timeout(1s);
    if (!e) {
      EXPECT_EQ(e.error(), util::RecvError::Disconnected);
      break;
    }
    paths.push_back(e->path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{root_ + "/1", root_ + "/2", root_ + "/3"}));
}

// Out of watches: the folders left unwatched are known (all of them, not
// only the first), a replay still checks their times, and once watches are
// to be had again they are placed and reported, and changes in them seen.
TEST_F(FsEventsTest, FoldersBeyondTheWatchLimitAreKnownReplayedAndWatchedOnceThereIsRoom) {
  for (int i = 0; i < 6; ++i) fs::create_directories(root_ + "/d" + std::to_string(i) + "/sub");
  const uint64_t since = current_event_id();
  for (int i = 0; i < 6; ++i) touch(root_ + "/d" + std::to_string(i) + "/sub/new.txt");
  inotify::set_watch_limit_for_tests(4);
  auto [stream, rx] = start(v({root_}), since);
  inotify::set_watch_limit_for_tests(0);
  auto coverage = stream.coverage();
  ASSERT_NE(coverage, nullptr);
  // 13 folders, 4 watched.
  EXPECT_EQ(coverage->unwatched_count(), 9u);
  std::vector<FseEvent> seen;
  ASSERT_TRUE(wait_until(rx, seen, ends_history));
  // Every changed folder is in the replay, watched or not.
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(has(seen, inotify::folder_event_path(root_ + "/d" + std::to_string(i) + "/sub"), 0))
        << "d" << i;
  // The limit is gone: the next retry places the rest and reports them.
  seen.clear();
  for (auto until = std::chrono::steady_clock::now() + 20s;
       coverage->unwatched_count() > 0 && std::chrono::steady_clock::now() < until;)
    if (auto e = rx.recv_timeout(50ms)) seen.push_back(std::move(*e));
  ASSERT_EQ(coverage->unwatched_count(), 0u);
  EXPECT_TRUE(wait_until(rx, seen, [&](const std::vector<FseEvent>& s) {
    return has(s, inotify::folder_event_path(root_ + "/d5/sub"), 0);
  }));
  touch(root_ + "/d5/sub/later.txt");
  EXPECT_TRUE(wait_until(rx, seen, [&](const std::vector<FseEvent>& s) {
    return has(s, root_ + "/d5/sub/later.txt", kCreated);
  }));
}

// After a lost queue the stream needs a new inotify instance; when it
// cannot get one it watches nothing, and says so by closing its channel.
TEST_F(FsEventsTest, AStreamThatCannotRebuildAfterAnOverflowClosesItsChannel) {
  auto [stream, rx] = start(v({root_}));
  inotify::refuse_instances_for_tests(1);
  inotify::overflow_next_read_for_tests();
  touch(root_ + "/wake");
  std::vector<FseEvent> seen;
  bool closed = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !closed && std::chrono::steady_clock::now() < until;) {
    auto e = rx.recv_timeout(100ms);
    if (e) {
      seen.push_back(std::move(*e));
    } else if (e.error() == util::RecvError::Disconnected) {
      closed = true;
    }
  }
  inotify::refuse_instances_for_tests(0);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(has(seen, root_, kFSEventStreamEventFlagMustScanSubDirs));
  stream.stop();
}

TEST_F(FsEventsTest, RunsOnAThreadNamedWithinTheKernelLimit) {
  auto count_named = [] {
    size_t n = 0;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
      std::string name;
      std::getline(std::ifstream(t.path() / "comm"), name);
      n += name == "fsevents-runloo";
    }
    return n;
  };
  const size_t before = count_named();
  auto [stream, rx] = start(v({root_}));
  EXPECT_EQ(count_named(), before + 1);
  stream.stop();
  EXPECT_TRUE(settles(count_named, before));
}

TEST_F(FsEventsTest, NulInAPathFailsBeforeAnythingIsCreated) {
  const size_t before_threads = threads(), fds = count_dir("/proc/self/fd");
  const std::vector<std::string> paths{root_, std::string("/tmp/a\0b", 8)};
  auto r = start_stream(paths, kFSEventStreamEventIdSinceNow, kFSEventStreamCreateFlagFileEvents, kLatency);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "监视路径含 NUL 字节: \"/tmp/a\\0b\"");
  EXPECT_EQ(r.error().to_string(), "FSEventStream 启动失败:监视路径含 NUL 字节: \"/tmp/a\\0b\"");
  EXPECT_EQ(threads(), before_threads);
  EXPECT_EQ(count_dir("/proc/self/fd"), fds);
}

TEST_F(FsEventsTest, FailedStartLeavesNoThreadNorDescriptor) {
  const size_t before_threads = threads(), fds = count_dir("/proc/self/fd");
  util::log::Capture logs;
  const std::vector<std::string> paths{dir_ + "/missing"};
  auto r = start_stream(paths, kFSEventStreamEventIdSinceNow, kFSEventStreamCreateFlagFileEvents, kLatency);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "FSEventStream 启动失败:FSEventStreamStart 返回 0");
  EXPECT_EQ(logs.count_containing("无法监视"), 1u);
  EXPECT_TRUE(settles(threads, before_threads));
  EXPECT_EQ(count_dir("/proc/self/fd"), fds);
}

TEST_F(FsEventsTest, EmptyPathListRunsAndStops) {
  auto [stream, rx] = start({});
  EXPECT_TRUE(stream.running());
  stream.stop();
  EXPECT_EQ(rx.recv_timeout(1s).error(), util::RecvError::Disconnected);
}

TEST(FsEventsCallback, ConvertsPathsAndDropsEventsNobodyReceives) {
  auto stream = inotify::Stream::create(&on_events, nullptr, {}, kFSEventStreamEventIdSinceNow, 0, 0);
  ASSERT_TRUE(stream);
  auto [tx, rx] = util::channel<FseEvent>();
  StreamContext ctx;
  ctx.events = std::move(tx);
  const std::vector<inotify::RawEvent> raw{
      {std::string(5000, 'a'), 0x100, 7},
      {"/r/bad\xff", 0x200, 8},
      {"/r/" + std::string(4092, 'b'), 0x800, 9},  // 4095 bytes: still fits
  };
  on_events(*stream, &ctx, raw);
  // Too long to show; its bytes still name the folder to read.
  EXPECT_EQ(*rx.try_recv(), (FseEvent{"", 7, 0x100, std::string(5000, 'a')}));
  EXPECT_EQ(*rx.try_recv(), (FseEvent{"/r/bad\xEF\xBF\xBD", 8, 0x200, "/r/bad\xff"}));
  EXPECT_EQ(rx.try_recv()->path.size(), 4095u);
  rx.close();
  on_events(*stream, &ctx, raw);  // no receiver: dropped, no failure
}

TEST(FsEventsIds, GrowAndStayClearOfTheSpecialValues) {
  const uint64_t a = current_event_id();
  const uint64_t b = current_event_id();
  EXPECT_NE(a, 0u);
  EXPECT_LT(a, b);
  EXPECT_LT(b, kFSEventStreamEventIdSinceNow);
  inotify::raise_event_ids(b + 1000);
  EXPECT_GT(current_event_id(), b + 1000);
}

}  // namespace
}  // namespace engine::fsevents
