#include "util/thread_name.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "util/log.h"

namespace {

TEST(ThreadName, CutToFifteenBytesBetweenCharacters) {
  EXPECT_EQ(util::thread_name_prefix("fsevents-runloop"), "fsevents-runloo");
  EXPECT_EQ(util::thread_name_prefix("hotkey-pump"), "hotkey-pump");
  // 5 three-byte characters are 15 bytes; a sixth is dropped whole.
  EXPECT_EQ(util::thread_name_prefix("监视线程事件流"), "监视线程事");
  EXPECT_EQ(util::thread_name_prefix("abcdefghijklmn监"), "abcdefghijklmn");

  std::string seen;
  std::thread([&] {
    util::set_current_thread_name("settings-exclude");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  }).join();
  EXPECT_EQ(seen, "settings-exclud");
}

// A long-lived thread is named, and whatever ends it is caught, logged
// and told to its owner; a body that returns is told as such.
TEST(LongThread, NamedCaughtLoggedAndItsEndTold) {
  util::log::Capture cap;
  struct Case {
    std::function<void()> body;
    util::ThreadEnd want;
  } cases[] = {
      {[] {}, std::nullopt},
      {[] { throw std::runtime_error("读取失败"); }, "读取失败"},
      {[] { throw 7; }, "未知异常"},
  };
  for (auto& c : cases) {
    std::promise<std::pair<std::string, util::ThreadEnd>> told;
    std::string name;
    auto body = [&name, inner = c.body] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name = buf;
      inner();
    };
    auto st = util::start_long_thread("change-loop-main", body, [&](const util::ThreadEnd& end) {
      told.set_value({name, end});
    });
    ASSERT_TRUE(st) << st.error().to_string();
    auto [seen, end] = told.get_future().get();
    EXPECT_EQ(seen, "change-loop-mai");
    EXPECT_EQ(end, c.want);
  }
  EXPECT_EQ(cap.count_containing("[ERROR] 线程 change-loop-main 异常结束: 读取失败"), 1u);
  EXPECT_EQ(cap.count_containing("[ERROR] 线程 change-loop-main 异常结束: 未知异常"), 1u);
  EXPECT_EQ(cap.lines().size(), 2u);
}

}  // namespace
