#include "app/home.h"

#include <gtest/gtest.h>

namespace {

TEST(Home, OnlyAnAbsoluteHomeNamesTheDataDirectory) {
  EXPECT_EQ(tovalo_app::home::data_dir_for("/home/u").value_or("?"), "/home/u/Library/Application Support/tovalo");
  for (const char* bad : {static_cast<const char*>(nullptr), "", "home/u", "./u", "~"}) {
    auto r = tovalo_app::home::data_dir_for(bad);
    ASSERT_FALSE(r) << (bad ? bad : "<unset>");
    EXPECT_EQ(r.error().to_string(), "HOME 未设置,无法确定数据目录");
  }
}

}  // namespace
