#include "cli/cli.h"

#include <gtest/gtest.h>

#include <time.h>

#include <random>

#include <fmt/format.h>

#include "engine/config/config.h"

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

// The texts a row is written with by hand read exactly as the format
// strings "{:.1f} KB" (and MB, GB) and "{:04}-{:02}-{:02} ..." would have it.
std::string size_by_format(uint64_t s) {
  if (s < 1024) return fmt::format("{} B", s);
  if (s < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(s) / 1024.0);
  if (s < 1073741824) return fmt::format("{:.1f} MB", static_cast<double>(s) / 1048576.0);
  return fmt::format("{:.1f} GB", static_cast<double>(s) / 1073741824.0);
}

TEST(SizeText, ReadsAsTheFormatStringAtEverySizeUpToAMegabyteAndAtTiesAndSamplesBeyond) {
  for (uint64_t s = 0; s < 1048576 + 4096; ++s) ASSERT_EQ(size_text(s), size_by_format(s)) << s;
  std::mt19937_64 rng(13);
  std::vector<uint64_t> sizes = {1073741823, 1073741824, 1073741825, (1ull << 53) - 1, 1ull << 53,
                                 (1ull << 53) + 1, (1ull << 60) + 12345, ~0ull, ~0ull - 1024};
  // Exact halves of a tenth, where the rounding rule shows: odd multiples
  // of 2^18 bytes in megabytes and of 2^28 in gigabytes, and their
  // neighbours.
  for (uint64_t k = 0; k < 4096; ++k) {
    for (uint64_t tie : {(2 * k + 1) << 18, (2 * k + 1) << 28, (2 * k + 1) << 40}) {
      sizes.push_back(tie - 1);
      sizes.push_back(tie);
      sizes.push_back(tie + 1);
    }
  }
  for (int i = 0; i < 200000; ++i) {
    sizes.push_back(rng() >> (rng() % 40));
    sizes.push_back(1048576 + rng() % (1ull << 30));
  }
  for (uint64_t s : sizes) ASSERT_EQ(size_text(s), size_by_format(s)) << s;
}

TEST(FmtTime, ReadsAsTheCalendarOfTheSystemAcrossTenThousandYears) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Up to the end of year 9999.
    const uint64_t secs = 1 + rng() % 253402300799ull;
    const time_t t = static_cast<time_t>(secs);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    char want[64];
    std::snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    ASSERT_EQ(fmt_time(secs), want) << secs;
  }
  // Past year 9999 the year simply grows.
  EXPECT_EQ(fmt_time(253402300800ull), "10000-01-01 00:00:00 UTC");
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

TEST(FormatQuery, RowsOfEveryWidth) {
  client::QueryOutcome o;
  o.total = 4;
  o.elapsed_ms = 0.05;
  o.stat_ms = 12.25;
  o.entries.push_back({"中文 名", "/路径/中文 名", 1536, 0, false});
  o.entries.push_back({"big", "/big", 1234567890123ull, 4107542400, false});
  o.entries.push_back({"bad \xff", "/bad \xff", 1023, 1, false});
  o.entries.push_back({"", "/", 1073741823, 951782400, true});
  EXPECT_EQ(format_query(o),
            "共 4 项 · 匹配 0.1 ms · 读取信息 12.2 ms\n"
            "  未知    1.5 KB  中文 名  /路径/中文 名\n"
            "  2100-03-01 00:00:00 UTC  1149.8 GB  big  /big\n"
            "  1970-01-01 00:00:01 UTC    1023 B  bad \xff  /bad \xff\n"
            "  2000-02-29 00:00:00 UTC  1024.0 MB    /\n");
}

TEST(FormatQuery, ATerminalSeesControlCharactersEscapedAPipeTheBytes) {
  // Colours, a window title, a bell and a line break, all in one name.
  const std::string name = "x\x1b[31mred\x1b]0;title\x07\nnext\xc2\x9b" "2J\\";
  client::QueryOutcome o;
  o.total = 1;
  o.entries.push_back({name, "/d\r/" + name, 1, 0, false});
  const std::string shown = "x\\u{1b}[31mred\\u{1b}]0;title\\u{7}\\nnext\\u{9b}2J\\\\";
  std::string tty = format_query(o, true);
  EXPECT_TRUE(tty.ends_with("B  " + shown + "  /d\\r/" + shown + "\n")) << tty;
  for (char c : {'\x1b', '\x07', '\r'}) EXPECT_EQ(tty.find(c), std::string::npos) << int(c);
  EXPECT_TRUE(format_query(o, false).ends_with("B  " + name + "  /d\r/" + name + "\n"));
  EXPECT_EQ(format_query(o), format_query(o, false));

  // A right-to-left override, an isolate and a mark turn the line around
  // them: escaped as the other controls are.
  client::QueryOutcome bidi;
  bidi.total = 1;
  bidi.entries.push_back({"invoice\xe2\x80\xae" "fdp.exe", "/d/\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f", 1, 0, false});
  EXPECT_TRUE(format_query(bidi, true).ends_with("B  invoice\\u{202e}fdp.exe  /d/\\u{2066}x\\u{2069}\\u{200f}\n"))
      << format_query(bidi, true);
  EXPECT_TRUE(format_query(bidi, false).ends_with("B  invoice\xe2\x80\xae" "fdp.exe  /d/\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f\n"));

  client::StatusReport r;
  r.state = "ready";
  r.gaps.push_back({"/g\x1b[2J", "denied"});
  EXPECT_NE(format_status(r, true).find("  /g\\u{1b}[2J  (denied)\n"), std::string::npos);
  EXPECT_NE(format_status(r, false).find("  /g\x1b[2J  (denied)\n"), std::string::npos);

  client::ExcludeOutcome ex;
  ex.excluded = {"/e\x07"};
  EXPECT_EQ(format_exclude_list(ex, true), "排除目录(1 条):\n  /e\\u{7}\n");
  EXPECT_EQ(format_exclude_list(ex, false), "排除目录(1 条):\n  /e\x07\n");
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

// Folders indexed but not followed are not called unindexed, and their
// header counts them all, not only those the answer lists.
TEST(FormatStatus, FoldersNotFollowedAreListedApartWithTheirWholeCount) {
  struct Case {
    const char* what;
    int lacking;     // permission gaps
    int unfollowed;  // listed gaps of folders indexed and not followed
    uint64_t count;  // the answer's count of folders not followed
    std::string shown;
  };
  const std::string denied = "  /g0  (Permission denied (os error 13))\n";
  const std::string watch = "  /w0  (inotify 监视数已达上限)\n";
  const Case cases[] = {
      {"only folders not followed, more than are listed", 0, 20, 31,
       "变化未跟踪(31 个目录,已收录):\n" + watch},
      {"both kinds, each with its count", 2, 3, 3,
       "权限缺口(2 个目录,未收录):\n" + denied + "  /g1  (Permission denied (os error 13))\n"
       "变化未跟踪(3 个目录,已收录):\n" + watch},
      {"an answer without the count counts those listed", 0, 2, 0, "变化未跟踪(2 个目录,已收录):\n" + watch},
  };
  for (const Case& c : cases) {
    client::StatusReport r;
    r.state = "ready";
    for (int i = 0; i < c.unfollowed; ++i)
      r.gaps.push_back({"/w" + std::to_string(i), "inotify 监视数已达上限", true});
    for (int i = 0; i < c.lacking; ++i) r.gaps.push_back({"/g" + std::to_string(i), "Permission denied (os error 13)"});
    r.unfollowed_count = c.count;
    const std::string s = format_status(r);
    EXPECT_NE(s.find(c.shown), std::string::npos) << c.what << "\n" << s;
    EXPECT_EQ(s.find("权限缺口") != std::string::npos, c.lacking > 0) << c.what << "\n" << s;
    const uint64_t total = std::max<uint64_t>(c.count, c.unfollowed);
    const size_t listed = std::min(c.unfollowed, 20);
    if (total > listed)
      EXPECT_NE(s.find(fmt::format("  … 其余 {} 个\n", total - listed)), std::string::npos) << c.what << "\n" << s;
    else
      EXPECT_EQ(s.find("其余"), std::string::npos) << c.what << "\n" << s;
  }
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
  EXPECT_TRUE(u.starts_with("tovalo — Linux 全盘文件名即时搜索\n\n用法:\n"));
}

// The reset line names every entry a reset brings back, in their order.
TEST(Usage, ResetLineNamesEveryDefaultExclusion) {
  std::string_view u = usage_text();
  const std::string_view head = "  tovalo exclude reset     恢复默认排除项(";
  const size_t at = u.find(head);
  ASSERT_NE(at, std::string_view::npos) << u;
  const size_t from = at + head.size();
  const std::string_view listed = u.substr(from, u.find(")\n", from) - from);
  std::string want;
  for (const auto& e : engine::config::default_config().excluded) want += (want.empty() ? "" : "、") + e;
  EXPECT_EQ(listed, want);
  EXPECT_EQ(engine::config::default_config().excluded.size(), 8u);
}

}  // namespace
}  // namespace tovalo
