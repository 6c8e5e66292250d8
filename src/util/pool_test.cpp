#include "util/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Every index of [0, n) is visited exactly once, whatever the sizes.
TEST(Pool, CoversEveryIndexOnce) {
  util::pool::set_threads(4);
  struct Case {
    size_t n, grain;
  };
  for (Case c : {Case{1, 1}, Case{7, 1}, Case{64, 64}, Case{65, 64}, Case{1000, 3}, Case{100'000, 256}, Case{10, 0}}) {
    std::vector<std::atomic<int>> seen(c.n);
    util::pool::parallel_for(c.n, c.grain, [&](size_t b, size_t e) {
      ASSERT_LT(b, e);
      for (size_t i = b; i < e; ++i) seen[i].fetch_add(1);
    });
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << "n=" << c.n << " grain=" << c.grain << " i=" << i;
  }
  util::pool::set_threads(0);
}

// Passes from many threads at once, and a pass started inside a chunk, all
// finish: the caller works on its own pass.
TEST(Pool, ConcurrentAndNestedPassesFinish) {
  util::pool::set_threads(3);
  std::atomic<size_t> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round)
        util::pool::parallel_for(16, 1, [&](size_t b, size_t e) {
          for (size_t i = b; i < e; ++i)
            util::pool::parallel_for(10, 1, [&](size_t ib, size_t ie) { total.fetch_add(ie - ib); });
        });
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), 8u * 50u * 16u * 10u);
  util::pool::set_threads(0);
}

TEST(Pool, ExceptionReachesTheCallerAfterEveryChunkRan) {
  util::pool::set_threads(4);
  std::atomic<size_t> ran{0};
  EXPECT_THROW(util::pool::parallel_for(100, 1,
                                        [&](size_t b, size_t e) {
                                          ran.fetch_add(e - b);
                                          if (b == 0) throw std::runtime_error("boom");
                                        }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 100u);
  // The pool still works afterwards.
  std::atomic<size_t> after{0};
  util::pool::parallel_for(100, 1, [&](size_t b, size_t e) { after.fetch_add(e - b); });
  EXPECT_EQ(after.load(), 100u);
  util::pool::set_threads(0);
}

TEST(Pool, ThreadCountFollowsSetThreads) {
  util::pool::set_threads(2);
  EXPECT_EQ(util::pool::threads(), 2u);
  util::pool::set_threads(0);
  EXPECT_EQ(util::pool::threads(), util::pool::available_processors());
  EXPECT_GE(util::pool::available_processors(), 1u);
}

}  // namespace
