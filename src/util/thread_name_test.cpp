#include "util/thread_name.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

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

}  // namespace
