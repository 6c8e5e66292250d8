#include "cli/cli.h"

#include <gtest/gtest.h>

namespace tovalo {
namespace {

TEST(FmtTime, CalendarCases) {
  struct Case {
    uint64_t secs;
    const char* text;
  } cases[] = {
      {0, "未知"},
      {1, "1970-01-01 00:00:01 UTC"},
      {86399, "1970-01-01 23:59:59 UTC"},
      {951782400, "2000-02-29 00:00:00 UTC"},
      {1700000000, "2023-11-14 22:13:20 UTC"},
      {4107542400, "2100-03-01 00:00:00 UTC"},  // 2100 is not a leap year
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_time(c.secs), c.text) << c.secs;
}

TEST(SizeText, Boundaries) {
  struct Case {
    std::optional<uint64_t> size;
    const char* text;
  } cases[] = {
      {std::nullopt, "-"},        {0, "0 B"},
      {1023, "1023 B"},           {1024, "1.0 KB"},
      {1536, "1.5 KB"},           {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},        {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},     {5ull * 1073741824 / 2, "2.5 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_text(c.size), c.text);
}

TEST(FormatQuery, LinesAndNotes) {
  client::QueryOutcome o;
  o.total = 3;
  o.elapsed_ms = 1.25;
  o.stat_ms = 0.04;
  o.entries.push_back({"a.txt", "/r/a.txt", 10, 1700000000, false});
  o.entries.push_back({"b", "/r/b", std::nullopt, std::nullopt, true});
  o.offline_built_at = 86399;
  EXPECT_EQ(format_query(o),
            "[离线索引 · 生成于 1970-01-01 23:59:59 UTC] 执行 tovalo start 可获得实时结果\n"
            "共 3 项 · 匹配 1.2 ms · 读取信息 0.0 ms\n"
            "  2023-11-14 22:13:20 UTC      10 B  a.txt  /r/a.txt\n"
            "  -         -  b  /r/b\n"
            "(仅展示前 2 条)\n");
}

TEST(FormatStatus, ManyGapsAreCutAtTwenty) {
  client::StatusReport r;
  r.state = "reconciling";
  r.entry_count = 7;
  r.index_file = "/x/index.bin";
  r.io_error_count = 2;
  for (int i = 0; i < 25; ++i) r.gaps.push_back({"/g" + std::to_string(i), "Permission denied (os error 13)"});
  std::string s = format_status(r);
  EXPECT_NE(s.find("状态: 补齐中(停机窗口事件重放)\n条目数: 7\n索引生成: 未知\n索引文件: /x/index.bin\nIO 错误计数: 2\n"
                   "权限缺口(25 个目录,未收录):\n  /g0  (Permission denied (os error 13))\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("  /g19  ("), std::string::npos);
  EXPECT_EQ(s.find("  /g20  ("), std::string::npos);
  EXPECT_NE(s.find("  … 其余 5 个\n"), std::string::npos);
  EXPECT_EQ(s.find("提示"), std::string::npos);
}

TEST(FormatStatus, OfflineAndNothing) {
  client::StatusReport r;
  r.state = "offline";
  r.offline = true;
  std::string s = format_status(r);
  EXPECT_NE(s.find("状态: 离线(daemon 未运行)\n"), std::string::npos);
  EXPECT_NE(s.find("提示: 执行 tovalo start 恢复实时引擎。\n权限缺口与 IO 错误计数:需 daemon 在线查看(执行 tovalo start)\n"),
            std::string::npos);
  EXPECT_EQ(s.find("IO 错误计数: "), std::string::npos);
  EXPECT_EQ(format_status(std::nullopt),
            "状态: 无索引(daemon 未运行且无落盘索引);执行 tovalo start 开始建索引\n");
}

TEST(StateText, WordsAndUnknown) {
  EXPECT_EQ(state_text("ready"), "就绪");
  EXPECT_EQ(state_text("building"), "构建中");
  EXPECT_EQ(state_text("degraded"), "重扫中(全量兜底)");
  EXPECT_EQ(state_text("odd"), "odd");
}

TEST(StateText, EveryStateReadsTheSameByWordAndByValue) {
  for (auto state : {protocol::State::Building, protocol::State::Reconciling, protocol::State::Ready,
                     protocol::State::Degraded, protocol::State::Offline}) {
    EXPECT_FALSE(state_text(state).empty());
    EXPECT_EQ(state_text(protocol::state_word(state)), state_text(state));
  }
  EXPECT_EQ(state_text(protocol::State::Reconciling), "补齐中(停机窗口事件重放)");
  EXPECT_EQ(state_text(protocol::State::Offline), "离线(daemon 未运行)");
}

TEST(Usage, NineLines) {
  std::string_view u = usage_text();
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 9);
  EXPECT_TRUE(u.starts_with("tovalo — macOS 全盘文件名即时搜索\n\n用法:\n"));
}

}  // namespace
}  // namespace tovalo
