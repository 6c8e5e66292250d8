#include "client/offline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/fake_daemon.h"
#include "engine/persist/persist.h"

namespace {

using tvltest::TempHome;
using engine::entry::kFolder;
using engine::entry::kNoParent;

void write_file(const std::string& path, size_t bytes) { std::ofstream(path, std::ios::binary) << std::string(bytes, 'x'); }

// A real folder "tree" in the temporary home and an "index.bin" that lists
// it: report.pdf (5 bytes), report-old.pdf (deleted after indexing) and the
// folder reports.
class Offline : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.home() + "/tree";
    std::filesystem::create_directories(root_ + "/reports");
    write_file(root_ + "/report.pdf", 5);

    uint32_t root = *idx_.insert(root_, kNoParent, kFolder);
    ASSERT_TRUE(idx_.insert("report.pdf", root, 0));
    ASSERT_TRUE(idx_.insert("report-old.pdf", root, 0));
    ASSERT_TRUE(idx_.insert("reports", root, kFolder));
    meta_.built_at = 1718000000;
    persist();
  }
  void persist() { ASSERT_TRUE(engine::persist::write_atomic(idx_, meta_, home_.paths().index_file())); }

  TempHome home_;
  std::string root_;
  engine::index::Index idx_;
  engine::persist::IndexMeta meta_;
};

TEST_F(Offline, QueryRunsOverTheMappedFileAndReadsTheHitsMetadata) {
  auto r = client::offline_query(home_.paths(), "report", 1000);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->offline_built_at, 1718000000u);
  EXPECT_EQ(r->sort_echo, "relevance");
  EXPECT_EQ(r->total, 3u);
  ASSERT_EQ(r->entries.size(), 3u);

  // Relevance order: all three are prefix matches; shorter names first.
  EXPECT_EQ(r->entries[0].name, "reports");
  EXPECT_EQ(r->entries[0].path, root_ + "/reports");
  EXPECT_TRUE(r->entries[0].is_dir);

  const auto& pdf = r->entries[1];
  EXPECT_EQ(pdf.path, root_ + "/report.pdf");
  EXPECT_EQ(pdf.size, 5u);
  EXPECT_TRUE(pdf.mtime.has_value());
  EXPECT_FALSE(pdf.is_dir);

  // Deleted since the file was written: still a hit, without metadata.
  EXPECT_EQ(r->entries[2], (protocol::HitEntry{"report-old.pdf", root_ + "/report-old.pdf", std::nullopt,
                                               std::nullopt, false}));
  EXPECT_GE(r->elapsed_ms, 0.0);
  EXPECT_GE(r->stat_ms, 0.0);
}

// The daemon's limits hold for the index file's answers too, in its words.
TEST_F(Offline, AQueryTheDaemonWouldRefuseIsRefusedAlike) {
  std::string words, parts, at_limit;
  for (int i = 0; i < 33; ++i) words += "report ";
  for (int i = 0; i < 65; ++i) parts += "*r";
  for (int i = 0; i < 32; ++i) at_limit += "report ";
  const struct {
    std::string text;
    std::string refused;  // empty: answered
  } cases[] = {
      {words, "查询词过多: 33 个,上限 32 个"},
      {"path:tree " + words, "查询词过多: 34 个,上限 32 个"},
      {parts, "通配分段过多: 65 段,上限 64 段"},
      {std::string(4097, 'r'), "查询过长: 4097 字节,上限 4096 字节"},
      {"   ", "空查询"},
      {at_limit, ""},
  };
  for (const auto& c : cases) {
    auto r = client::offline_query(home_.paths(), c.text, 10);
    if (c.refused.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->total, 3u);
    } else {
      ASSERT_FALSE(r) << c.refused;
      EXPECT_EQ(r.error().to_string(), c.refused);
    }
  }
}

TEST_F(Offline, LimitCutsTheHitsNotTheTotal) {
  auto r = client::offline_query(home_.paths(), "report", 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries.size(), 1u);
  EXPECT_EQ(r->total, 3u);
}

TEST_F(Offline, QueryWithoutWordsIsRefused) {
  auto r = client::offline_query(home_.paths(), "  \u3000 ", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "空查询");
}

TEST_F(Offline, UnusableIndexFileNamesTheReason) {
  struct Case {
    std::string bytes;  // empty: no file at all
    std::string reason;
  };
  const Case cases[] = {
      {"", "No such file or directory (os error 2)"},
      {"NOPE-not-an-index", "magic 不符"},
      {"TVLI", "文件过短或布局损坏"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home_.paths().index_file());
    if (!c.bytes.empty()) std::ofstream(home_.paths().index_file(), std::ios::binary) << c.bytes;
    auto r = client::offline_query(home_.paths(), "report", 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().size(), 1u);
    EXPECT_EQ(r.error().to_string(), "daemon 未运行,且落盘索引不可用(" + c.reason + ");先执行 tovalo start");
    EXPECT_EQ(client::offline_status(home_.paths()), std::nullopt);
  }
}

TEST_F(Offline, StatusCountsLiveEntriesOnly) {
  // Ten entries in all, three of them removed.
  uint32_t root = 0;
  std::vector<uint32_t> gone;
  for (int i = 0; i < 6; ++i) {
    auto id = idx_.insert("extra" + std::to_string(i), root, 0);
    ASSERT_TRUE(id);
    if (i < 3) gone.push_back(*id);
  }
  idx_.remove_many(gone);
  ASSERT_EQ(idx_.size(), 10u);
  persist();

  auto s = client::offline_status(home_.paths());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (client::StatusReport{"offline", {}, home_.paths().index_file(), 1718000000, 7, 0, true}));
}

TEST_F(Offline, StatMetaFollowsLinksAndKeepsTimesFromTheEpochOn) {
  const std::string file = root_ + "/report.pdf";
  const std::string link = root_ + "/link-to-reports";
  ASSERT_EQ(::symlink((root_ + "/reports").c_str(), link.c_str()), 0);
  auto via_link = client::stat_meta(link);
  EXPECT_TRUE(via_link.is_dir);
  EXPECT_EQ(via_link, client::stat_meta(root_ + "/reports"));

  const std::string old = root_ + "/old.txt";
  write_file(old, 3);
  timespec times[2] = {{-86400, 0}, {-86400, 0}};  // 1969-12-31
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  EXPECT_EQ(client::stat_meta(old), (client::Meta{3, std::nullopt, false}));

  timespec epoch[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), epoch, 0), 0);
  EXPECT_EQ(client::stat_meta(old).mtime, 0u);

  EXPECT_EQ(client::stat_meta(root_ + "/absent"), client::Meta{});
  // A NUL must not cut the path down to an existing one.
  EXPECT_EQ(client::stat_meta(file + std::string("\0x", 2)), client::Meta{});
  EXPECT_EQ(client::stat_of(file), client::stat_meta(file));
  EXPECT_EQ(client::stat_of(std::string_view(file)), client::stat_meta(file));
  EXPECT_EQ(client::stat_of(file + std::string("\0x", 2)), client::Meta{});
  EXPECT_EQ(client::stat_of(root_ + "/absent"), client::Meta{});
}

TEST(StatRows, KeepsTheRowOrder) {
  EXPECT_TRUE(client::stat_rows({}).hits.empty());

  TempHome home;
  std::vector<client::Row> rows;
  for (int i = 0; i < 300; ++i) {
    std::string path = home.home() + "/f" + std::to_string(i);
    if (i % 3 == 0) write_file(path, static_cast<size_t>(i));
    rows.push_back({"f" + std::to_string(i), path});
  }
  auto out = client::stat_rows(rows);
  ASSERT_EQ(out.hits.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(out.hits[i].name, rows[i].name);
    EXPECT_EQ(out.hits[i].path, rows[i].path);
    EXPECT_EQ(out.hits[i].size, i % 3 == 0 ? std::optional<uint64_t>(i) : std::nullopt) << i;
  }
  EXPECT_GE(out.stat_ms, 0.0);
}

// Many rows under one folder are read relative to it: every hit must read
// exactly what its whole path reads on its own, through links, odd paths
// and rows outside the shared folder alike.
TEST(StatRows, ReadsWhatEachWholePathReads) {
  TempHome home;
  const std::string a = home.home() + "/a";
  std::filesystem::create_directories(a + "/b/c");
  std::filesystem::create_directories(a + "/b/d");
  ASSERT_EQ(::symlink((a + "/b").c_str(), (a + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("c/f0", (a + "/b/to-f0").c_str()), 0);
  std::vector<std::string> under_a;
  for (int i = 0; i < 20; ++i) {
    write_file(a + "/b/c/f" + std::to_string(i), static_cast<size_t>(i));
    under_a.push_back(a + "/b/c/f" + std::to_string(i));
    under_a.push_back(a + "/link/c/f" + std::to_string(i));
  }
  write_file(a + "/b/d/g", 7);
  for (const std::string& p : {a + "/b/d/g", a + "/b//d/g", a + "/b/d/", a + "/b", a + "/b/to-f0", a + "/b/absent",
                               a + "/link", a + "/b/c/f3" + std::string("\0", 1), a + "/b/d/../c/f5"})
    under_a.push_back(p);
  std::vector<std::string> spread = under_a;
  for (const std::string& p : {std::string("/"), home.home(), std::string("relative/f"), std::string()})
    spread.push_back(p);
  std::vector<std::string> few(under_a.begin(), under_a.begin() + 5);
  for (const std::vector<std::string>* paths : {&under_a, &spread, &few}) {
    std::vector<client::Row> rows;
    for (const std::string& p : *paths) rows.push_back({"n", p});
    auto out = client::stat_rows(rows);
    ASSERT_EQ(out.hits.size(), paths->size());
    for (size_t i = 0; i < paths->size(); ++i) {
      const client::Meta want = client::stat_meta((*paths)[i]);
      EXPECT_EQ(out.hits[i].path, (*paths)[i]);
      EXPECT_EQ(out.hits[i].size, want.size) << (*paths)[i];
      EXPECT_EQ(out.hits[i].mtime, want.mtime) << (*paths)[i];
      EXPECT_EQ(out.hits[i].is_dir, want.is_dir) << (*paths)[i];
    }
  }
  // Sanity of the table itself: links were followed and odd paths read.
  EXPECT_EQ(client::stat_meta(a + "/link/c/f4").size, 4u);
  EXPECT_EQ(client::stat_meta(a + "/b/to-f0").size, 0u);
  EXPECT_EQ(client::stat_meta(a + "/b//d/g").size, 7u);
  EXPECT_EQ(client::stat_meta(a + "/b/d/../c/f5").size, 5u);
}

}  // namespace
