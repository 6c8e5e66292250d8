#include "daemon/request_threads.h"

#include <gtest/gtest.h>

#include "testing/poll.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace tovalo::daemon {
namespace {

using namespace std::chrono_literals;

using tvltest::eventually;

TEST(RequestThreads, OneAfterAnotherReuseTheSameThread) {
  RequestThreads threads(60s, 4);
  std::set<std::thread::id> ids;
  for (int i = 0; i < 5; ++i) {
    std::promise<std::thread::id> ran;
    auto got = ran.get_future();
    ASSERT_TRUE(threads.run([&ran] { ran.set_value(std::this_thread::get_id()); }));
    ids.insert(got.get());
    // The job is done once its thread waits again.
    ASSERT_TRUE(eventually([&] { return threads.waiting() == 1; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(threads.threads(), 1u);
}

// A job never waits behind a busy one: each of these blocks until all have
// started, which only works if each got a thread of its own.
TEST(RequestThreads, BusyThreadsMakeRoomForMore) {
  constexpr int kJobs = 6;
  RequestThreads threads(60s, 1);
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  for (int i = 0; i < kJobs; ++i)
    ASSERT_TRUE(threads.run([&started, go] {
      started.fetch_add(1);
      go.wait();
    }));
  EXPECT_TRUE(eventually([&] { return started.load() == kJobs; }));
  EXPECT_EQ(threads.threads(), unsigned{kJobs});
  release.set_value();
  EXPECT_TRUE(eventually([&] { return threads.waiting() == threads.threads(); }));
}

// Idle threads beyond the kept ones end; the kept ones stay and still work.
TEST(RequestThreads, IdleThreadsBeyondTheKeptOnesEnd) {
  RequestThreads threads(20ms, 2);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(threads.run([&started, go] {
      started.fetch_add(1);
      go.wait();
    }));
  ASSERT_TRUE(eventually([&] { return started.load() == 5; }));
  release.set_value();
  EXPECT_TRUE(eventually([&] { return threads.threads() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(threads.threads(), 2u);
  std::promise<void> ran;
  ASSERT_TRUE(threads.run([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

// What a job holds is let go once it has run, before the thread waits:
// a connection closes as soon as its answer is out.
TEST(RequestThreads, AJobsCaptureGoesWhenItHasRun) {
  RequestThreads threads(60s, 4);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(threads.run([h = std::move(held)] {}));
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

// A job that throws leaves its thread working.
TEST(RequestThreads, AThrowingJobLeavesItsThreadWorking) {
  RequestThreads threads(60s, 4);
  ASSERT_TRUE(threads.run([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(eventually([&] { return threads.waiting() == 1; }));
  std::promise<void> ran;
  ASSERT_TRUE(threads.run([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(threads.threads(), 1u);
}

}  // namespace
}  // namespace tovalo::daemon
