#include "app/logger/logger.h"

#include <gtest/gtest.h>

namespace {

using namespace tovalo_app;
using util::log::Level;

TEST(Logger, TraceSwitchIsPresenceOfTheVariable) {
  EXPECT_FALSE(trace_gui::flag_from(nullptr));
  EXPECT_TRUE(trace_gui::flag_from(""));
  EXPECT_TRUE(trace_gui::flag_from("0"));
}

TEST(Logger, Filter) {
  struct Case {
    bool trace;
    Level level;
    std::string_view target;
    bool want;
  };
  const Case cases[] = {
      {false, Level::Debug, "tovalo_app::ui", false},
      {true, Level::Debug, "tovalo_app::ui", false},
      {true, Level::Trace, "tovalo_app", false},
      {true, Level::Trace, "glfw", true},
      {true, Level::Trace, "imgui::frame", true},
      {false, Level::Trace, "glfw", false},
      {false, Level::Info, "tovalo_app", true},
      {false, Level::Warn, "tovalo_app::single_instance", true},
      {false, Level::Error, "glfw", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(init_logger::passes(c.trace, c.level, c.target), c.want) << c.trace << " " << c.target;
}

TEST(Logger, InstalledOnceAndWritesLevelAndMessageOnly) {
  EXPECT_TRUE(init_logger::install());
  EXPECT_FALSE(init_logger::install());
  util::log::Capture cap;
  log_to(Level::Info, "tovalo_app", "启动语言:{}(设置 {})", "ZhHans", "System");
  log_to(Level::Debug, "tovalo_app::ui", "托盘:检查进行中,忽略重复点击");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[INFO] 启动语言:ZhHans(设置 System)");
  if (trace_gui::flag()) {
    log_to(Level::Trace, "glfw", "x");
    EXPECT_EQ(cap.lines().back(), "[TRACE] x");
  }
}

TEST(Logger, TheWriterAppliesTheFilterToo) {
  init_logger::install();
  util::log::Capture cap;
  // Written directly, without asking whether the record is wanted first.
  util::log::write(Level::Debug, "tovalo_app::ui::host", "视口登记:x");
  util::log::write(Level::Trace, "tovalo_app", "y");
  util::log::write(Level::Info, "tovalo_app::ui::host", "z");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[INFO] z");
}

}  // namespace
