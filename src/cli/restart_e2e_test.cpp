// Restarts of the real daemon: after a clean stop, a start replays only
// what changed while it was stopped, however much changed shortly before.
#include "testing/cli/e2e_fixture.h"

#include <sys/stat.h>
#include <time.h>

#include "testing/poll.h"

namespace {

using namespace tvle2e;
using namespace std::chrono_literals;

class RestartE2E : public E2E {
 protected:
  bool found(const std::string& text, uint64_t want) {
    return tvltest::eventually([&] {
      auto r = client::query(paths_, text, 10, std::nullopt, false);
      return r && !r->offline_built_at && r->total == want;
    }, 20s, 5ms);
  }
  static size_t count_lines_with(const std::string& file, std::string_view what) {
    std::istringstream in(slurp(file));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos ? 1 : 0;
    return n;
  }
  // Seconds since the latest change time of the folders below `top`.
  static double seconds_since_newest_change(const std::string& top) {
    timespec newest{};
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      struct stat st {};
      if (!e.is_directory() || ::lstat(e.path().c_str(), &st) != 0) continue;
      if (st.st_ctim.tv_sec > newest.tv_sec) newest = st.st_ctim;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec - newest.tv_sec);
  }
};

TEST_F(RestartE2E, ACleanStopLongAfterABurstStartsWithoutARescan) {
  pid_t d = start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  // Far more folders than the tree had: a start that took all of them for
  // changed would rescan rather than diff them one by one.
  constexpr int kFolders = 150;
  for (int i = 0; i < kFolders; ++i) {
    const std::string dir = tree_ + "/burst/d" + std::to_string(i);
    fs::create_directories(dir);
    std::ofstream(dir + "/burst.txt") << "x";
  }
  ASSERT_TRUE(found("burst.txt", kFolders));
  // Past the few seconds of slack a start allows folder times, so that
  // only the stop itself can tell the start what is new.
  ASSERT_TRUE(tvltest::eventually([&] { return seconds_since_newest_change(tree_ + "/burst") > 3; }, 30s, 50ms));
  ASSERT_EQ(run({"stop"}).rc, 0);
  int status = 0;
  ASSERT_TRUE(wait_exit(d, &status));
  std::ofstream(tree_ + "/docs/while-stopped.txt") << "x";
  const size_t rescans_before = count_lines_with(paths_.log_file(), "转全量重扫");

  start_daemon();
  ASSERT_TRUE(wait_state("ready"));
  EXPECT_TRUE(found("while-stopped.txt", 1));
  EXPECT_TRUE(found("burst.txt", kFolders));
  EXPECT_EQ(count_lines_with(paths_.log_file(), "转全量重扫"), rescans_before) << slurp(paths_.log_file());
}

}  // namespace
