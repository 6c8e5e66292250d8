#include "daemon/dispatch.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <new>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/crawl_gaps.h"
#include "daemon/folder_diff.h"
#include "daemon/folder_map.h"
#include "daemon/rescan.h"
#include "daemon/server.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "testing/disk_fakes.h"
#include "client/offline.h"
#include "engine/query/query.h"
#include "util/log.h"
#include "util/pool.h"
#include "util/utf8.h"

namespace tovalo::daemon {
namespace {

namespace fs = std::filesystem;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvd.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    paths_.data_dir = dir_ + "/data";
    fs::create_directories(paths_.data_dir);
    root_ = dir_ + "/root";
    fs::create_directories(root_ + "/sub");
    std::ofstream(root_ + "/sub/alpha.txt") << "x";
    std::ofstream(root_ + "/beta.txt") << "yy";
    state_.roots = {root_};
    // In line, so each exclusion change has its rescan done when answered.
    state_.background = [](std::function<void()> job) { job(); };
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A whole owned index of the root, as a finished first build leaves it.
  void own_index(bool complete) {
    auto scan = engine::scanner::scan_roots(state_.roots, {}, 2);
    ASSERT_TRUE(scan);
    state_.index = std::make_unique<engine::index::Index>(std::move(scan->index));
    state_.index_complete = complete;
  }
  protocol::Response send(protocol::Request r) { return dispatch(r, state_, paths_); }

  std::string dir_, root_;
  client::DaemonPaths paths_;
  EngineState state_;
};

TEST_F(DispatchTest, VersionIsCheckedFirstAndStopV2DoesNotStop) {
  protocol::request::Stop stop;
  stop.v = 2;
  auto r = send(stop);
  auto* e = std::get_if<protocol::response::Error>(&r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "version");
  EXPECT_NE(e->message.find("2"), std::string::npos);
  EXPECT_FALSE(state_.shutdown.load());
}

TEST_F(DispatchTest, QueryWhileBuildingAndEmptyQuery) {
  auto blank = send(protocol::request::Query{1, " \u3000 ", 10, {}, {}});
  EXPECT_EQ(std::get<protocol::response::Error>(blank).code, "parse");
  auto warm = send(protocol::request::Query{1, "alpha", 10, {}, {}});
  EXPECT_EQ(std::get<protocol::response::Error>(warm),
            (protocol::response::Error{"warming", "索引构建中,暂不可查"}));
  auto st = std::get<protocol::response::Status>(send(protocol::request::Status{}));
  EXPECT_EQ(st.state, "building");
  EXPECT_EQ(st.entry_count, 0u);
  EXPECT_EQ(st.daemon_version, "2.4.3");
  auto ex = std::get<protocol::response::Exclude>(send(protocol::request::ExcludeList{}));
  EXPECT_TRUE(ex.ok);
  EXPECT_TRUE(ex.excluded.empty());
}

TEST_F(DispatchTest, QueryHitsCarryMetadataAndSortEcho) {
  own_index(true);
  auto r = send(protocol::request::Query{1, "txt", 5000, std::string("Size"), {}});
  auto& q = std::get<protocol::response::Query>(r);
  EXPECT_EQ(q.sort_echo, "relevance");
  EXPECT_EQ(q.total, 2u);
  auto bysize = std::get<protocol::response::Query>(send(protocol::request::Query{1, "txt", 10, "size", true}));
  ASSERT_EQ(bysize.entries.size(), 2u);
  EXPECT_EQ(bysize.sort_echo, "size");
  EXPECT_EQ(bysize.entries[0].name, "beta.txt");
  EXPECT_EQ(bysize.entries[0].size, 2u);
  EXPECT_EQ(bysize.entries[1].path, root_ + "/sub/alpha.txt");
  EXPECT_FALSE(bysize.entries[1].is_dir);
}

// The handler reads rows and metadata on the pool, keeps what a column
// order read, and reads the rest relative to a shared folder: every answer
// must be the one built plainly, hit by hit, from the same search.
TEST_F(DispatchTest, EveryOrderAnswersWhatAPlainReadingGives) {
  for (int d = 0; d < 6; ++d) {
    const std::string dir = root_ + "/d" + std::to_string(d);
    fs::create_directories(dir + "/inner");
    for (int f = 0; f < 40; ++f)
      std::ofstream(dir + (f % 3 ? "/" : "/inner/") + "f" + std::to_string(f) + (f % 2 ? ".txt" : ".log"))
          << std::string(static_cast<size_t>((f * 37 + d) % 50), 'z');
  }
  std::ofstream(root_ + "/bad\xff name.txt") << "q";
  ASSERT_EQ(::symlink((root_ + "/d1").c_str(), (root_ + "/link-d1").c_str()), 0);
  own_index(true);
  fs::remove(root_ + "/d2/f4.log");  // read as absent: gone since it was indexed
  const auto* view = view_of(state_.index);
  ASSERT_NE(view, nullptr);
  for (const char* text : {"f", "txt", "d", "f1", "inner", "name"}) {
    for (const char* sort : {"relevance", "name", "size", "mtime", "path"}) {
      for (bool desc : {false, true}) {
        for (uint32_t limit : {5u, 1000u}) {
          const std::string what = fmt::format("{} {} desc={} limit={}", text, sort, desc, limit);
          auto r = send(protocol::request::Query{1, text, limit, std::string(sort), desc});
          auto* q = std::get_if<protocol::response::Query>(&r);
          ASSERT_NE(q, nullptr) << what;
          const auto key = *engine::query::sort_key_of(sort);
          engine::query::StatFn plain_stat = [&](std::span<const uint32_t> ids) {
            std::vector<engine::query::StatPair> out;
            for (uint32_t id : ids) {
              client::Meta m = client::stat_meta(view->full_path_dyn(id));
              out.push_back({m.size, m.mtime});
            }
            return out;
          };
          auto ex = engine::query::execute_sorted(*view, *engine::query::parse(text), limit, key, desc, plain_stat);
          EXPECT_EQ(q->total, ex.total) << what;
          EXPECT_EQ(q->sort_echo, sort) << what;
          ASSERT_EQ(q->entries.size(), ex.ids.size()) << what;
          for (size_t i = 0; i < ex.ids.size(); ++i) {
            const uint32_t id = ex.ids[i];
            const std::string path = view->full_path_dyn(id);
            const client::Meta m = client::stat_meta(path);
            const protocol::HitEntry want{util::to_lossy_utf8(view->display_name(id)), path, m.size, m.mtime,
                                          view->entries()[id].is_dir()};
            EXPECT_EQ(q->entries[i], want) << what << " hit " << i;
          }
        }
      }
    }
  }
}

TEST_F(DispatchTest, StopDuringFirstBuildWritesNothing) {
  own_index(false);
  auto s = std::get<protocol::response::Stop>(send(protocol::request::Stop{}));
  EXPECT_TRUE(state_.shutdown.load());
  EXPECT_TRUE(s.ok);
  EXPECT_GT(s.final_entry_count, 0u);
  EXPECT_FALSE(fs::exists(paths_.index_file()));
}

TEST_F(DispatchTest, StopWithWholeIndexPersistsIt) {
  own_index(true);
  auto s = std::get<protocol::response::Stop>(send(protocol::request::Stop{}));
  EXPECT_TRUE(s.ok);
  auto loaded = engine::persist::load_mmap(paths_.index_file());
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->meta().roots, state_.roots);
}

TEST_F(DispatchTest, StopBeforeAnyIndexAnswersZero) {
  auto s = std::get<protocol::response::Stop>(send(protocol::request::Stop{}));
  EXPECT_EQ(s, (protocol::response::Stop{true, 0}));
}

TEST_F(DispatchTest, ExclusionChangesSaveAndRescan) {
  own_index(true);
  struct Case {
    bool remove;
    std::string path;
    bool ok;
    std::string message_part;
  } cases[] = {
      {false, "~/x", false, "必须是绝对路径"},
      {false, "/elsewhere/x", false, "路径不在扫描根内: /elsewhere/x"},
      {true, "/not/listed", false, "条目不存在: /not/listed"},
      {false, root_ + "/sub", true, ""},
      {false, root_ + "/missing", true, ""},  // need not exist
      {true, root_ + "/missing", true, ""},
  };
  for (const auto& c : cases) {
    auto r = exclude_response(state_, paths_, c.path, c.remove);
    EXPECT_EQ(r.ok, c.ok) << c.path;
    if (!c.ok) {
      ASSERT_TRUE(r.message) << c.path;
      EXPECT_NE(r.message->find(c.message_part), std::string::npos) << *r.message;
    }
  }
  EXPECT_EQ(state_.config_copy().excluded, std::vector<std::string>{root_ + "/sub"});
  EXPECT_EQ(engine::config::load(paths_.config_file()).excluded, std::vector<std::string>{root_ + "/sub"});
  auto q = std::get<protocol::response::Query>(send(protocol::request::Query{1, "alpha", 10, {}, {}}));
  EXPECT_EQ(q.total, 0u);
  EXPECT_EQ(state_.state_word(), "ready");
  // The lock is free again for the next change.
  EXPECT_TRUE(state_.config_lock.try_acquire());
  state_.config_lock.release();
}

// Whatever the rescan after a change throws is logged on its thread, and
// the next change is not locked out.
TEST_F(DispatchTest, ARescanThatThrowsAnythingIsLoggedAndFreesTheNextChange) {
  own_index(true);
  util::log::Capture log;
  int states = 0;
  // The first state word is the change's own, the second the rescan's.
  state_.on_state = [&](protocol::State) {
    if (++states == 2) throw 7;
  };
  auto r = exclude_response(state_, paths_, root_ + "/sub", false);
  // Saved, and said not applied: the rescan never finished.
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.message);
  EXPECT_NE(r.message->find("已保存,但重扫未能完成"), std::string::npos) << *r.message;
  EXPECT_EQ(log.count_containing("排除变更后重扫失败: 未知异常"), 1u);
  state_.on_state = nullptr;
  EXPECT_TRUE(state_.config_lock.try_acquire());
  state_.config_lock.release();
}

TEST_F(DispatchTest, ResetRestoresDefaultsAndVolumePrefs) {
  own_index(true);
  send(protocol::request::VolumesSet{1, false, {"x"}});
  auto r = exclude_reset(state_, paths_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(state_.config_copy(), engine::config::default_config());
}

TEST_F(DispatchTest, VolumesSetCleansNamesAndKeepsExclusions) {
  own_index(true);
  ASSERT_TRUE(exclude_response(state_, paths_, root_ + "/sub", false).ok);
  auto r = std::get<protocol::response::VolumesPrefs>(
      send(protocol::request::VolumesSet{1, true, {"  Backup ", "", "Backup", "Archive", "\u3000"}}));
  EXPECT_EQ(r.excluded, (std::vector<std::string>{"Archive", "Backup"}));
  EXPECT_FALSE(r.message);
  auto saved = engine::config::load(paths_.config_file());
  EXPECT_EQ(saved.volumes_excluded, r.excluded);
  EXPECT_EQ(saved.excluded, std::vector<std::string>{root_ + "/sub"});
}

TEST_F(DispatchTest, SaveFailureKeepsChangeInMemoryWithoutRescan) {
  own_index(true);
  paths_.data_dir = dir_ + "/no/such/dir/file";
  std::ofstream(dir_ + "/no") << "a file in the way";
  auto r = exclude_response(state_, paths_, root_ + "/sub", false);
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.message);
  EXPECT_NE(r.message->find("变更未持久化"), std::string::npos);
  EXPECT_EQ(state_.config_copy().excluded, std::vector<std::string>{root_ + "/sub"});
  auto q = std::get<protocol::response::Query>(send(protocol::request::Query{1, "alpha", 10, {}, {}}));
  EXPECT_EQ(q.total, 1u);
}

// An exclusion change whose rescan cannot finish is saved and said not to
// be applied: the index keeps every name it had, the engine reads
// "degraded" with why, and the next change whose rescan finishes applies
// the saved list.
TEST_F(DispatchTest, AnExclusionWhoseRescanCannotFinishIsSavedAndSaidNotApplied) {
  own_index(true);
  state_.set_state(protocol::State::Ready);
  tvltest::HookedDisk disk;
  disk.before_open = [&](const std::string& p) {
    if (p == root_) throw std::bad_alloc();
  };
  state_.disk = &disk;
  auto total = [&](const char* word) {
    return std::get<protocol::response::Query>(send(protocol::request::Query{1, word, 10, {}, {}})).total;
  };
  auto r = exclude_response(state_, paths_, root_ + "/sub", false);
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.message);
  EXPECT_NE(r.message->find("已保存,但重扫未能完成"), std::string::npos) << *r.message;
  EXPECT_EQ(r.excluded, std::vector<std::string>{root_ + "/sub"});
  EXPECT_EQ(engine::config::load(paths_.config_file()).excluded, std::vector<std::string>{root_ + "/sub"});
  EXPECT_EQ(total("alpha"), 1u);
  EXPECT_EQ(total("beta"), 1u);
  auto st = status_response(state_, paths_);
  EXPECT_EQ(st.state, "degraded");
  ASSERT_FALSE(st.gaps.empty());
  EXPECT_EQ(st.gaps.back().path, root_);
  EXPECT_TRUE(st.gaps.back().reason.starts_with("全量重扫未能完成(")) << st.gaps.back().reason;
  EXPECT_TRUE(state_.config_lock.try_acquire());
  state_.config_lock.release();

  state_.disk = &util::fs::disk();
  ASSERT_TRUE(exclude_response(state_, paths_, root_ + "/missing", false).ok);
  EXPECT_EQ(total("alpha"), 0u);
  EXPECT_EQ(total("beta"), 1u);
  EXPECT_EQ(status_response(state_, paths_).state, "ready");
}

TEST_F(DispatchTest, InvalidRootsBecomeGaps) {
  auto gaps = invalid_roots_gaps({root_, dir_ + "/gone", root_ + "/beta.txt"});
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].path, dir_ + "/gone");
  EXPECT_EQ(gaps[1].reason, kBadRootReason);
}

TEST_F(DispatchTest, FolderMapKeysAreCanonical) {
  fs::create_symlink(root_, dir_ + "/link");
  state_.roots = {dir_ + "/link"};
  own_index(true);
  rebuild_dir_map(state_);
  std::string canon = fs::canonical(root_).string();
  EXPECT_NE(state_.dir_map.find(canon), nullptr);
  EXPECT_NE(state_.dir_map.find(canon + "/sub"), nullptr);
  EXPECT_EQ(state_.dir_map.size(), 2u);
}

TEST_F(DispatchTest, AnEarlierStartedRescanNeverReplacesALaterOne) {
  own_index(true);
  {
    std::lock_guard lock(state_.config_mu);
    state_.config.excluded = {root_ + "/sub"};
  }
  // A rescan that started later has already swapped its index in.
  state_.swapped_rescan = 5;
  degrade_and_rescan(state_, paths_);
  auto q = std::get<protocol::response::Query>(send(protocol::request::Query{1, "alpha", 10, {}, {}}));
  EXPECT_EQ(q.total, 1u);
  EXPECT_EQ(state_.state_word(), "ready");
  // Once its number is the latest, a rescan wins.
  state_.rescan_counter = 10;
  degrade_and_rescan(state_, paths_);
  q = std::get<protocol::response::Query>(send(protocol::request::Query{1, "alpha", 10, {}, {}}));
  EXPECT_EQ(q.total, 0u);
  EXPECT_TRUE(fs::exists(paths_.index_file()));
}

TEST_F(DispatchTest, ApplyAndTrackFollowsNewFoldersAndDropsRemovedOnes) {
  own_index(true);
  rebuild_dir_map(state_);
  std::string canon = fs::canonical(root_).string();
  fs::create_directories(root_ + "/sub/deeper");
  auto& idx = *owned_of(state_.index);
  EXPECT_EQ(apply_and_track(state_, idx, state_.dir_map, canon + "/sub", {}), 1u);
  EXPECT_NE(state_.dir_map.find(canon + "/sub/deeper"), nullptr);
  EXPECT_EQ(state_.pending_changes.load(), 1u);
  fs::remove_all(root_ + "/sub");
  EXPECT_GT(apply_and_track(state_, idx, state_.dir_map, canon, {}), 0u);
  // The folder's entry is gone, so its key goes too.
  EXPECT_EQ(apply_and_track(state_, idx, state_.dir_map, canon + "/sub", {}), 0u);
  EXPECT_EQ(state_.dir_map.find(canon + "/sub"), nullptr);
  EXPECT_EQ(apply_and_track(state_, idx, state_.dir_map, "/not/mapped", {}), 0u);
}

TEST(EncodeFitting, QueryHitsAndStatusGapsAreHalvedToFit) {
  protocol::response::Query q;
  const protocol::HitEntry long_name{std::string(1200, 'n'), "/p", 1, 1, false};
  q.entries.assign(1000, long_name);
  q.total = 5000;
  std::string body = encode_fitting(q);
  EXPECT_LE(body.size(), protocol::kMaxFrameLen);
  auto back = protocol::decode_response(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<protocol::response::Query>(*back).entries.size(), 500u);
  EXPECT_EQ(std::get<protocol::response::Query>(*back).total, 5000u);

  protocol::response::Status s;
  s.state = "ready";
  for (int i = 0; i < 20000; ++i) s.gaps.push_back({"/gap/" + std::string(100, 'g'), "Permission denied"});
  body = encode_fitting(s);
  EXPECT_LE(body.size(), protocol::kMaxFrameLen);
  back = protocol::decode_response(body);
  ASSERT_TRUE(back);
  EXPECT_FALSE(std::get<protocol::response::Status>(*back).gaps.empty());
}

TEST_F(DispatchTest, QueriesBeyondTheirLimitsAnswerLimit) {
  own_index(true);
  std::string many_words;
  for (size_t i = 0; i <= kMaxQueryWords; ++i) many_words += "w" + std::to_string(i) + " ";
  std::string many_parts = "a";
  for (size_t i = 0; i < kMaxQueryParts; ++i) many_parts += "*b";
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  };
  const Case cases[] = {
      {"too long", std::string(kMaxQueryBytes + 1, 'x'), "查询过长"},
      {"too many words", many_words, "查询词过多"},
      {"too many parts in one word", many_parts, "通配分段过多"},
      {"path words count too", "alpha " + std::string("path:p ") + many_words, "查询词过多"},
  };
  for (const auto& c : cases) {
    auto r = send(protocol::request::Query{1, c.text, 10, {}, {}});
    auto* e = std::get_if<protocol::response::Error>(&r);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->code, "limit") << c.name;
    EXPECT_NE(e->message.find(c.says), std::string::npos) << c.name << ": " << e->message;
  }
  // At the limits the query runs.
  std::string at_words;
  for (size_t i = 0; i < kMaxQueryWords; ++i) at_words += "*a* ";
  auto ok = send(protocol::request::Query{1, at_words, 10, {}, {}});
  EXPECT_TRUE(std::holds_alternative<protocol::response::Query>(ok));
}

TEST_F(DispatchTest, AQueryPastItsWorkBudgetStopsWithLimit) {
  // An index large enough that every pass checks its budget; with no work
  // allowed at all, every search order stops at its first check.
  auto idx = std::make_unique<engine::index::Index>();
  uint32_t root = idx->insert(root_, engine::entry::kNoParent, engine::entry::kFolder).value();
  for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(idx->insert("file-" + std::to_string(i) + ".txt", root, 0));
  state_.index = std::move(idx);
  state_.index_complete = true;
  state_.query_budget = 0;
  for (const char* sort : {"relevance", "name", "size", "path"}) {
    for (const char* text : {"file", "*i*e*", "path:r file"}) {
      auto r = send(protocol::request::Query{1, text, 10, std::string(sort), {}});
      auto* e = std::get_if<protocol::response::Error>(&r);
      ASSERT_NE(e, nullptr) << sort << " " << text;
      EXPECT_EQ(e->code, "limit");
      EXPECT_NE(e->message.find("上限"), std::string::npos) << e->message;
    }
  }
  state_.query_budget = kQueryWorkBudget;
  // A small index never reaches a check: it is always answered.
  own_index(true);
  state_.query_budget = 0;
  auto r = send(protocol::request::Query{1, "alpha", 10, {}, {}});
  state_.query_budget = kQueryWorkBudget;
  auto* q = std::get_if<protocol::response::Query>(&r);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->total, 1u);
}

TEST_F(DispatchTest, MetadataReadsHaveABoundOfTheirOwn) {
  auto idx = std::make_unique<engine::index::Index>();
  const uint32_t root = idx->insert(root_, engine::entry::kNoParent, engine::entry::kFolder).value();
  for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(idx->insert("file-" + std::to_string(i) + ".txt", root, 0));
  state_.index = std::move(idx);
  state_.index_complete = true;
  // No time at all for the file system: the orders that read every match's
  // metadata stop, the others are answered, their search's work untouched.
  state_.stat_budget = std::chrono::milliseconds(0);
  for (const char* sort : {"size", "mtime"}) {
    auto r = send(protocol::request::Query{1, "file", 10, std::string(sort), {}});
    auto* e = std::get_if<protocol::response::Error>(&r);
    ASSERT_NE(e, nullptr) << sort;
    EXPECT_EQ(e->code, "limit");
    EXPECT_NE(e->message.find("大小和修改时间"), std::string::npos) << e->message;
  }
  for (const char* sort : {"relevance", "name", "path"}) {
    auto r = send(protocol::request::Query{1, "file", 10, std::string(sort), {}});
    auto* q = std::get_if<protocol::response::Query>(&r);
    ASSERT_NE(q, nullptr) << sort << ": " << protocol::debug_text(r);
    EXPECT_EQ(q->total, 100'000u);
  }
  state_.stat_budget = kStatBudget;
}

TEST_F(DispatchTest, EveryOrderOfABroadSearchIsAnsweredOnOneWorker) {
  // 200,000 matches on one worker, as on a machine whose processors are
  // all busy: the reading of every match's metadata for a size or time
  // order alone takes longer than a search's matching, and is the order's
  // own job; neither is refused.
  auto idx = std::make_unique<engine::index::Index>();
  const uint32_t root = idx->insert(root_, engine::entry::kNoParent, engine::entry::kFolder).value();
  constexpr uint32_t kFiles = 200'000;
  for (uint32_t i = 0; i < kFiles; ++i) ASSERT_TRUE(idx->insert("file-" + std::to_string(i) + ".txt", root, 0));
  state_.index = std::move(idx);
  state_.index_complete = true;
  struct OneWorker {
    OneWorker() { util::pool::set_threads(1); }
    ~OneWorker() { util::pool::set_threads(0); }
  } one;
  // The search's own bound counts work, the same on any machine. The
  // metadata reads' bound is wall time, which a loaded machine or a
  // sanitized build spends with no fault of the order's: this test gives
  // them a bound of its own, the suite's time-out being the guard.
  state_.stat_budget = std::chrono::hours(1);
  for (const char* sort : {"relevance", "name", "size", "mtime", "path"}) {
    for (const char* text : {"file", "path:root *.txt"}) {
      auto r = send(protocol::request::Query{1, text, 1000, std::string(sort), {}});
      auto* q = std::get_if<protocol::response::Query>(&r);
      ASSERT_NE(q, nullptr) << sort << " " << text << ": " << protocol::debug_text(r);
      EXPECT_EQ(q->total, kFiles) << sort << " " << text;
      EXPECT_EQ(q->entries.size(), 1000u) << sort << " " << text;
      EXPECT_EQ(q->sort_echo, sort);
    }
  }
  state_.stat_budget = kStatBudget;
}

}  // namespace
}  // namespace tovalo::daemon
