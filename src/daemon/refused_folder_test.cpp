// A folder indexed while readable that its owner then hides from the
// daemon's user: the next diff of it leaves the index as a crawl would
// (the folder, none of its contents, one gap), and a diff that can read it
// again brings the names back and lifts the gap.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/client.h"
#include "daemon/change_loop.h"
#include "daemon/rescan.h"
#include "testing/as_nobody.h"
#include "testing/files.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"

namespace tovalo::daemon {
namespace {

namespace fs = std::filesystem;

// The live names of the held index, sorted, then the gaps, sorted.
std::string describe(EngineState& state) {
  std::vector<std::string> names;
  {
    std::shared_lock lock(state.index_mu);
    const engine::index::IndexView* view = view_of(state.index);
    if (!view) return "no index";
    auto entries = view->entries();
    for (uint32_t i = 0; i < entries.size(); ++i)
      if (!entries[i].is_removed() && entries[i].parent != engine::entry::kNoParent)
        names.emplace_back(view->display_name(i));
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + " ";
  std::vector<std::string> gaps;
  {
    std::lock_guard lock(state.gaps_mu);
    for (const auto& g : state.gaps) gaps.push_back("| gap " + g.path + ": " + g.reason);
  }
  std::sort(gaps.begin(), gaps.end());
  for (const auto& g : gaps) out += g;
  return out;
}

TEST(RefusedFolder, DiffLeavesWhatACrawlWouldAndAReadableDiffBringsTheNamesBack) {
  tvltest::TempDir tmp("refused");
  const std::string top = fs::canonical(tmp.path()).string();
  const std::string root = top + "/root";
  fs::create_directories(root + "/locked/sub");
  fs::create_directories(root + "/open");
  for (const char* f : {"locked/a.txt", "locked/sub/b.txt", "open/c.txt"}) std::ofstream(root + "/" + f) << "x";
  client::DaemonPaths paths;
  paths.data_dir = top + "/data";
  fs::create_directories(paths.data_dir);
  // The unprivileged child owns the tree: it hides the folder from itself
  // as an owner would from everyone else (mode 0 refuses its owner too).
  ASSERT_TRUE(tvltest::give_to_nobody(top));
  const std::string locked = root + "/locked";

  auto got = tvltest::as_nobody([&] {
    EngineState state;
    state.roots = {root};
    degrade_and_rescan(state, paths);
    std::string out = "crawled: " + describe(state) + "\n";
    const uint32_t io_before = state.io_errors.load();
    if (::chmod(locked.c_str(), 0) != 0) return std::string("chmod failed");
    apply_batch(state, {locked}, true);
    out += "refused: " + describe(state) + "\n";
    // Diffed again while still refused: still one gap.
    apply_batch(state, {locked}, true);
    out += "again: " + describe(state) + "\n";
    out += "io errors: " + std::to_string(state.io_errors.load() - io_before) + "\n";
    if (::chmod(locked.c_str(), 0755) != 0) return std::string("chmod failed");
    apply_batch(state, {locked}, true);
    out += "readable: " + describe(state) + "\n";
    return out;
  });
  if (!got) GTEST_SKIP() << "cannot drop privileges to uid 65534 here";
  const std::string gap = "| gap " + locked + ": Permission denied (os error 13)";
  EXPECT_EQ(*got, "crawled: a.txt b.txt c.txt locked open sub \n"
                  "refused: c.txt locked open " + gap + "\n"
                  "again: c.txt locked open " + gap + "\n"
                  "io errors: 0\n"
                  "readable: a.txt b.txt c.txt locked open sub \n");
}


// A gap says what the index lacks now, whoever found it: one the first
// crawl found is lifted by a diff that reads the folder, one below a folder
// made unreadable goes with the contents it stood for, and one of a folder
// that has gone goes with the folder.
TEST(RefusedFolder, GapsFollowTheFoldersWhoeverFoundThem) {
  tvltest::TempDir tmp("refused-gaps");
  const std::string top = fs::canonical(tmp.path()).string();
  const std::string root = top + "/root";
  fs::create_directories(root + "/crawled/x");
  fs::create_directories(root + "/outer/inner");
  fs::create_directories(root + "/doomed");
  for (const char* f : {"crawled/x/a.txt", "outer/inner/b.txt", "doomed/c.txt"}) std::ofstream(root + "/" + f) << "x";
  client::DaemonPaths paths;
  paths.data_dir = top + "/data";
  fs::create_directories(paths.data_dir);
  ASSERT_TRUE(tvltest::give_to_nobody(top));

  auto got = tvltest::as_nobody([&] {
    for (const char* d : {"/crawled", "/outer/inner", "/doomed"})
      if (::chmod((root + d).c_str(), 0) != 0) return std::string("chmod failed");
    EngineState state;
    state.roots = {root};
    degrade_and_rescan(state, paths);
    std::string out = "crawled: " + describe(state) + "\n";
    if (::chmod((root + "/crawled").c_str(), 0755) != 0) return std::string("chmod failed");
    apply_batch(state, {root + "/crawled"}, true);
    out += "readable: " + describe(state) + "\n";
    if (::chmod((root + "/outer").c_str(), 0) != 0) return std::string("chmod failed");
    apply_batch(state, {root + "/outer"}, true);
    out += "outer hidden: " + describe(state) + "\n";
    if (::chmod((root + "/doomed").c_str(), 0755) != 0 || ::unlink((root + "/doomed/c.txt").c_str()) != 0 ||
        ::rmdir((root + "/doomed").c_str()) != 0)
      return std::string("removal failed");
    apply_batch(state, {root}, true);
    out += "doomed gone: " + describe(state) + "\n";
    for (const char* d : {"/outer", "/outer/inner"}) ::chmod((root + d).c_str(), 0755);
    return out;
  });
  if (!got) GTEST_SKIP() << "cannot drop privileges to uid 65534 here";
  auto gap = [&](const char* d) { return "| gap " + root + d + ": Permission denied (os error 13)"; };
  EXPECT_EQ(*got, "crawled: crawled doomed inner outer " + gap("/crawled") + gap("/doomed") + gap("/outer/inner") +
                      "\n"
                      "readable: a.txt crawled doomed inner outer x " + gap("/doomed") + gap("/outer/inner") + "\n"
                      "outer hidden: a.txt crawled doomed outer x " + gap("/doomed") + gap("/outer") + "\n"
                      "doomed gone: a.txt crawled outer x " + gap("/outer") + "\n");
}

// The real daemon, run as a user who cannot read what the folders' owner
// (root) hides: permission changes are followed both ways, with a restart
// in between, as changes of the folder they are made to.
class RefusedFolderDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the daemon runs as uid 65534 beside folders of root's";
    if (!tvltest::as_nobody([] { return std::string(); })) GTEST_SKIP() << "cannot drop privileges to uid 65534 here";
    top_ = fs::canonical(tmp_.path()).string();
    ::chmod(top_.c_str(), 0755);
    home_ = top_ + "/home";
    tree_ = top_ + "/tree";
    fs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), tvltest::kNobody, tvltest::kNobody), 0);
    ::chmod(home_.c_str(), 0700);
    paths_ = client::DaemonPaths::from_home(home_);
    fs::create_directories(tree_ + "/open");
    fs::create_directories(tree_ + "/hidden/sub");
    fs::create_directories(tree_ + "/shown/deep");
    for (const char* f : {"open/open-c.txt", "hidden/hid-a.txt", "hidden/sub/hid-b.txt", "shown/shown-d.txt",
                          "shown/deep/shown-e.txt"})
      std::ofstream(tree_ + "/" + f) << "x";
    for (const auto& e : fs::recursive_directory_iterator(tree_))
      if (e.is_directory()) ::chmod(e.path().c_str(), 0755);
    ::chmod(tree_.c_str(), 0755);
  }

  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
    }
  }

  ::testing::AssertionResult start() {
    auto started = tvltest::spawn_as_nobody(
        TOVALO_BIN, {"start"}, {"PATH=/usr/bin:/bin", "HOME=" + home_, "TVL_ROOTS=" + tree_, "TVL_FOREGROUND=1"},
        top_ + "/d.out", top_ + "/d.err");
    if (!started) return ::testing::AssertionFailure() << started.error().to_string();
    daemon_ = *started;
    return ::testing::AssertionSuccess();
  }

  // A clean stop, asked as the daemon's user (the socket serves no other).
  void stop() {
    ASSERT_GT(daemon_, 0) << "no daemon runs";
    auto asked = tvltest::as_nobody([&] {
      auto r = client::stop(paths_);
      return std::string(r ? "stopped" : r.error().to_string());
    });
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, "stopped");
    int st = 0;
    ASSERT_EQ(::waitpid(daemon_, &st, 0), daemon_);
    daemon_ = -1;
  }

  // What the daemon answers: its state, how many names each probe finds,
  // and the paths of its gaps, in order.
  std::optional<std::string> observe() {
    return tvltest::as_nobody([&] {
      client::CallOptions opt;
      opt.read_timeout = std::chrono::milliseconds(5000);
      auto s = client::status(paths_, opt);
      if (!s || !*s || (*s)->offline) return std::string("no daemon");
      std::string out = (*s)->state + " |";
      for (const char* probe : {"open-c", "hid-a", "hid-b", "shown-d", "shown-e", "late", "after", "new1", "new2"}) {
        auto q = client::query(paths_, probe, 10, std::nullopt, false, opt);
        out += fmt::format(" {}={}", probe, q ? std::to_string(q->total) : q.error().message);
      }
      std::vector<std::string> gaps;
      for (const auto& g : (*s)->gaps) gaps.push_back(g.path.substr(std::min(g.path.size(), tree_.size())));
      std::sort(gaps.begin(), gaps.end());
      out += " | gaps:";
      for (const auto& g : gaps) out += " " + g;
      return out;
    });
  }

  // Polls until the daemon answers `want`; the last answer otherwise, or
  // how the daemon ended, as soon as it has.
  std::string wait_for(const std::string& want) {
    if (daemon_ <= 0) return "no daemon runs";
    std::string last;
    tvltest::eventually(
        [&] {
          int st = 0;
          if (daemon_ > 0 && ::waitpid(daemon_, &st, WNOHANG) == daemon_) {
            daemon_ = -1;
            last = WIFEXITED(st) ? fmt::format("the daemon exited with {}", WEXITSTATUS(st))
                                 : fmt::format("the daemon ended by signal {}", WTERMSIG(st));
            return true;
          }
          auto got = observe();
          last = got ? *got : "cannot drop privileges";
          return last == want;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    return last;
  }

  tvltest::TempDir tmp_{"refused-daemon"};
  std::string top_, home_, tree_;
  client::DaemonPaths paths_;
  pid_t daemon_ = -1;
};

TEST_F(RefusedFolderDaemon, PermissionChangesAreFollowedBothWaysAcrossARestart) {
  const std::string hidden = tree_ + "/hidden", shown = tree_ + "/shown";
  auto expect = [&](const std::string& want) {
    EXPECT_EQ(wait_for(want), want) << tvltest::slurp(top_ + "/d.err");
  };
  // Unreadable to the daemon's user from the first crawl on.
  ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);
  ASSERT_TRUE(start());
  expect("ready | open-c=1 hid-a=0 hid-b=0 shown-d=1 shown-e=1 late=0 after=0 new1=0 new2=0 | gaps: /hidden");

  // Made readable, with a file made inside: watched, read, the gap lifted.
  ASSERT_EQ(::chmod(hidden.c_str(), 0755), 0);
  std::ofstream(hidden + "/new1.txt") << "x";
  expect("ready | open-c=1 hid-a=1 hid-b=1 shown-d=1 shown-e=1 late=0 after=0 new1=1 new2=0 | gaps:");

  // An indexed folder its owner hides: left as a crawl would leave it.
  ASSERT_EQ(::chmod(shown.c_str(), 0700), 0);
  expect("ready | open-c=1 hid-a=1 hid-b=1 shown-d=0 shown-e=0 late=0 after=0 new1=1 new2=0 | gaps: /shown");

  // A folder its owner makes meanwhile could not be watched then: it is
  // once the folder is shown again, and what is made in it later is found.
  fs::create_directories(shown + "/made");
  std::ofstream(shown + "/made/late.txt") << "x";
  // The stream takes its records in order: once a file made after the
  // folder is found, the folder's own record has been taken, and its watch
  // refused, while it could not be reached.
  std::ofstream(tree_ + "/open/new1.txt") << "x";
  expect("ready | open-c=1 hid-a=1 hid-b=1 shown-d=0 shown-e=0 late=0 after=0 new1=2 new2=0 | gaps: /shown");
  std::filesystem::remove(tree_ + "/open/new1.txt");
  ASSERT_EQ(::chmod(shown.c_str(), 0755), 0);
  expect("ready | open-c=1 hid-a=1 hid-b=1 shown-d=1 shown-e=1 late=1 after=0 new1=1 new2=0 | gaps:");
  std::ofstream(shown + "/made/after.txt") << "x";
  expect("ready | open-c=1 hid-a=1 hid-b=1 shown-d=1 shown-e=1 late=1 after=1 new1=1 new2=0 | gaps:");
  ASSERT_EQ(::chmod(shown.c_str(), 0700), 0);
  expect("ready | open-c=1 hid-a=1 hid-b=1 shown-d=0 shown-e=0 late=0 after=0 new1=1 new2=0 | gaps: /shown");

  // Across a restart, with the first folder hidden again meanwhile.
  stop();
  ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);
  ASSERT_TRUE(start());
  expect("ready | open-c=1 hid-a=0 hid-b=0 shown-d=0 shown-e=0 late=0 after=0 new1=0 new2=0 | gaps: /hidden /shown");
  ASSERT_EQ(::chmod(shown.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(hidden.c_str(), 0755), 0);
  std::ofstream(hidden + "/sub/new2.txt") << "x";
  expect("ready | open-c=1 hid-a=1 hid-b=1 shown-d=1 shown-e=1 late=1 after=1 new1=1 new2=1 | gaps:");
}

}  // namespace
}  // namespace tovalo::daemon
