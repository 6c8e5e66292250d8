#include "engine/watcher/dir_batcher.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace engine::watcher {
namespace {

using namespace std::chrono_literals;

class FakeClock {
 public:
  DirBatcher::TimePoint now = DirBatcher::TimePoint{} + 1h;
  DirBatcher::Now fn() {
    return [this] { return now; };
  }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DirBatcher, DelayRunsFromTheFirstFolderOfABatch) {
  FakeClock clock;
  DirBatcher b(100ms, clock.fn());
  EXPECT_TRUE(b.drain_ready().empty());

  const auto t0 = clock.now;
  b.add("/r/a");
  clock.now = t0 + 60ms;
  b.add("/r/b");
  clock.now = t0 + 99ms;
  EXPECT_TRUE(b.drain_ready().empty());
  b.add("/r/c");  // just before the call: goes out with the batch
  clock.now = t0 + 100ms;
  EXPECT_EQ(sorted(b.drain_ready()), (std::vector<std::string>{"/r/a", "/r/b", "/r/c"}));
  EXPECT_TRUE(b.empty());

  // The next add starts a new delay.
  clock.now = t0 + 150ms;
  b.add("/r/d");
  clock.now = t0 + 249ms;
  EXPECT_TRUE(b.drain_ready().empty());
  clock.now = t0 + 250ms;
  EXPECT_EQ(b.drain_ready(), (std::vector<std::string>{"/r/d"}));
  clock.now = t0 + 1h;
  EXPECT_TRUE(b.drain_ready().empty());
}

TEST(DirBatcher, SameFolderTwiceGoesOutOnce) {
  FakeClock clock;
  DirBatcher b(100ms, clock.fn());
  b.add("/r/a");
  b.add("/r/a");
  b.add("/r/bad\xff");
  b.add("/r/bad\xff");
  // Not valid UTF-8: kept as the bytes, since the folder is opened by them.
  clock.now += 100ms;
  EXPECT_EQ(sorted(b.drain_ready()), (std::vector<std::string>{"/r/a", "/r/bad\xff"}));
}

TEST(DirBatcher, DueIsTheFirstFolderPlusTheDelay) {
  FakeClock clock;
  DirBatcher b(100ms, clock.fn());
  EXPECT_FALSE(b.due());
  const auto t0 = clock.now;
  b.add("/r/a");
  clock.now = t0 + 40ms;
  b.add("/r/b");
  ASSERT_TRUE(b.due());
  EXPECT_EQ(*b.due(), t0 + 100ms);
  (void)b.drain_all();
  EXPECT_FALSE(b.due());
}

TEST(DirBatcher, DrainAllIgnoresTheDelay) {
  FakeClock clock;
  DirBatcher b(100ms, clock.fn());
  EXPECT_TRUE(b.drain_all().empty());
  b.add("/r/a");
  EXPECT_EQ(b.drain_all(), (std::vector<std::string>{"/r/a"}));
  // The batch that follows waits its full delay.
  clock.now += 50ms;
  b.add("/r/b");
  clock.now += 99ms;
  EXPECT_TRUE(b.drain_ready().empty());
  clock.now += 1ms;
  EXPECT_EQ(b.drain_ready(), (std::vector<std::string>{"/r/b"}));
}

}  // namespace
}  // namespace engine::watcher
