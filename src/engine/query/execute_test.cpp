#include "engine/query/execute.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/entry/entry.h"
#include "engine/persist/persist.h"
#include "engine/query/pattern.h"
#include "testing/temp_dir.h"
#include "testing/query_fixtures.h"
#include "util/pool.h"

namespace {

using engine::index::Index;
using engine::query::execute;
using tvltest::plan_of;
using tvltest::Tree;

const std::vector<std::string> kPaths = {
    "docs/",
    "docs/x",
    "docs/report.txt",
    "docs/Report-final.PDF",
    "docs/q3 rep.txt",
    "docs/preparation",
    "docs/rep",
    "docs/my rep",
    "docs/old/",
    "docs/old/a.txt",
    "doc/",
    "doc/x",
    "Music/",
    "Music/docs/",
    "Music/docs/song.mp3",
    "Music/Caf\xC3\xA9.mp3",         // composed
    "Music/Cafe\xCC\x81 live.mp3",   // decomposed
    "notes_docs.md",
    "Foo.txt",
    "foo.txt",
    "abc",
    "a\xE4\xB8\xAD" "c",
    "ac",
    "abbc",
    "README.md",
};

std::vector<std::string> run(const Tree& t, std::string_view query, size_t limit = 1000) {
  return t.rels(execute(t.idx, plan_of(query), limit).ids);
}

struct QueryCase {
  const char* query;
  std::vector<std::string> want;  // in result order
};

class ExecuteTable : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ExecuteTable, ListsInRelevanceOrder) {
  const Tree t("/Users/Me", kPaths);
  const QueryCase& c = GetParam();
  EXPECT_EQ(run(t, c.query), c.want) << "query: " << c.query;
}

const QueryCase kQueries[] = {
    // Score, then name length, then entry number.
    {"rep",
     {"docs/rep", "docs/report.txt", "docs/Report-final.PDF", "docs/my rep", "docs/q3 rep.txt", "docs/preparation"}},
    {"REP",
     {"docs/rep", "docs/report.txt", "docs/Report-final.PDF", "docs/my rep", "docs/q3 rep.txt", "docs/preparation"}},
    {"foo", {"Foo.txt", "foo.txt"}},
    {"*.TXT", {"docs/old/a.txt", "Foo.txt", "foo.txt", "docs/report.txt", "docs/q3 rep.txt"}},
    {"abc ab", {"abc"}},
    {"a?c", {"abc", "a\xE4\xB8\xAD" "c"}},
    {"\xE4\xB8\xAD", {"a\xE4\xB8\xAD" "c"}},
    {"users", {""}},  // a root is found by its name
    // Case-sensitive words meet the composed display name.
    {"case:Rep", {"docs/Report-final.PDF"}},
    {"case:Foo", {"Foo.txt"}},
    {"foo case:", {"foo.txt"}},
    {"case:readme", {}},
    {"readme", {"README.md"}},
    {"caf\xC3\xA9", {"Music/Caf\xC3\xA9.mp3", "Music/Cafe\xCC\x81 live.mp3"}},
    {"case:Caf\xC3\xA9", {"Music/Caf\xC3\xA9.mp3", "Music/Cafe\xCC\x81 live.mp3"}},
    {"case:Cafe\xCC\x81", {"Music/Caf\xC3\xA9.mp3", "Music/Cafe\xCC\x81 live.mp3"}},
    {"case:caf\xC3\xA9", {}},
    {"case:a?c", {"abc", "a\xE4\xB8\xAD" "c"}},
    // Whole words.
    {"whole: report", {"docs/report.txt", "docs/Report-final.PDF"}},
    {"whole:rep", {"docs/rep", "docs/my rep", "docs/q3 rep.txt"}},
    // Path words select what lies below a matching folder, and files by
    // their own name; a folder is never selected by its own path.
    {"path:docs",
     {"docs/x", "docs/rep", "docs/old", "docs/old/a.txt", "docs/my rep", "Music/docs/song.mp3", "docs/report.txt",
      "docs/q3 rep.txt", "docs/preparation", "notes_docs.md", "docs/Report-final.PDF"}},
    {"path:doc whole:", {"doc/x"}},
    {"path:DOCS/OLD", {"docs/old/a.txt"}},
    {"path:music *.mp3", {"Music/docs/song.mp3", "Music/Caf\xC3\xA9.mp3", "Music/Cafe\xCC\x81 live.mp3"}},
    {"case:Rep path:DOCS", {"docs/Report-final.PDF"}},
    {"path:*/docs", {"docs/x", "docs/rep", "docs/old", "docs/my rep", "Music/docs/song.mp3", "docs/report.txt",
                     "docs/q3 rep.txt", "docs/preparation", "docs/Report-final.PDF"}},
    {"zzz", {}},
};

INSTANTIATE_TEST_SUITE_P(Queries, ExecuteTable, ::testing::ValuesIn(kQueries));

TEST(Execute, LimitsAndTotals) {
  const Tree t("/Users/Me", kPaths);
  auto none = execute(t.idx, plan_of("rep"), 0);
  EXPECT_TRUE(none.ids.empty());
  EXPECT_EQ(none.total, 6u);
  auto two = execute(t.idx, plan_of("rep"), 2);
  EXPECT_EQ(t.rels(two.ids), (std::vector<std::string>{"docs/rep", "docs/report.txt"}));
  EXPECT_EQ(two.total, 6u);
  EXPECT_EQ(execute(t.idx, plan_of("rep"), engine::query::kNoLimit).ids.size(), 6u);
  // Equal score and length: entry number decides, not the path.
  EXPECT_EQ(run(t, "x", 2), (std::vector<std::string>{"docs/x", "doc/x"}));
  EXPECT_EQ(execute(t.idx, plan_of("**"), 0).total, t.idx.live());
}

TEST(Execute, EmptyView) {
  const Index empty;
  auto ex = execute(empty, plan_of("a"), 10);
  EXPECT_TRUE(ex.ids.empty());
  EXPECT_EQ(ex.total, 0u);
  EXPECT_GE(ex.elapsed_ms, 0.0);
}

TEST(Execute, RemovedEntriesNeverAppear) {
  Tree t("/Users/Me", kPaths);
  const std::vector<uint32_t> gone = {t.id("docs/old"), t.id("Foo.txt")};
  t.idx.remove_many(gone);
  EXPECT_EQ(run(t, "a.txt"), std::vector<std::string>{});
  EXPECT_EQ(run(t, "foo"), std::vector<std::string>{"foo.txt"});
  EXPECT_EQ(run(t, "case:Foo"), std::vector<std::string>{});
  EXPECT_EQ(run(t, "path:old"), std::vector<std::string>{});
  EXPECT_EQ(execute(t.idx, plan_of("**"), 0).total, t.idx.live());
}

TEST(Execute, PathWordsNeverListRoots) {
  const Tree t("/Users/Me", kPaths);
  auto ex = execute(t.idx, plan_of("path:me"), 1000);
  EXPECT_EQ(ex.total, t.idx.live() - 1);  // everything but the root
  for (uint32_t id : ex.ids) EXPECT_NE(id, t.id(""));
  // Two roots: neither is listed, whatever matches their paths.
  Tree two("/a/me");
  auto r2 = two.idx.insert("/b/me", engine::entry::kNoParent, engine::entry::kFolder);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(execute(two.idx, plan_of("path:me"), 10).total, 0u);
  EXPECT_EQ(execute(two.idx, plan_of("me"), 10).total, 2u);
}

TEST(Execute, MatchesNeverRunAcrossNames) {
  // Names lie end to end in one arena; an occurrence that straddles two
  // (or the bytes a removed name left behind) belongs to no entry.
  Tree t("/r", {"xa", "bc", "dy"});
  EXPECT_EQ(execute(t.idx, plan_of("ab"), 10).total, 0u);
  EXPECT_EQ(execute(t.idx, plan_of("cd"), 10).total, 0u);
  EXPECT_EQ(run(t, "bc"), std::vector<std::string>{"bc"});
  const std::vector<uint32_t> gone = {t.id("bc")};
  t.idx.remove_many(gone);
  EXPECT_EQ(execute(t.idx, plan_of("bc"), 10).total, 0u);
  EXPECT_EQ(execute(t.idx, plan_of("abcd"), 10).total, 0u);
  EXPECT_EQ(execute(t.idx, plan_of("rxa"), 10).total, 0u);  // the root's name "/r" runs into "xa"
}

TEST(Execute, NamesOutOfArenaOrderStillMatch) {
  // A table whose names do not lie in entry order in the arena (an index
  // file may hold anything): every entry is still checked.
  const std::vector<std::string> names = {"/r", "alpha", "beta", "gamma", "alphabet"};
  Index::Parts parts;
  std::vector<size_t> where(names.size());
  for (size_t k = names.size(); k-- > 0;) {  // arena in reverse entry order
    where[k] = parts.match_arena.size();
    parts.match_arena += names[k];
    parts.display_arena += names[k];
  }
  for (size_t k = 0; k < names.size(); ++k) {
    engine::index::Entry e;
    e.display_off = e.match_off = static_cast<uint32_t>(where[k]);
    e.display_len = e.match_len = static_cast<uint32_t>(names[k].size());
    e.parent = k == 0 ? engine::entry::kNoParent : 0;
    e.flags = k == 0 ? engine::entry::kFolder : 0;
    parts.entries.push_back(e);
  }
  const Index idx = Index::from_parts(std::move(parts));
  EXPECT_EQ(execute(idx, plan_of("alpha"), 10).ids, (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(execute(idx, plan_of("a"), 10).total, 4u);
  EXPECT_EQ(execute(idx, plan_of("ab"), 10).ids, (std::vector<uint32_t>{4}));
}

// The same names under one root, their bytes in the arena in entry order
// or in reverse (which makes every query check each entry on its own).
Index flat_index(const std::vector<std::string>& names, bool reversed) {
  std::vector<std::string> all = {"/r"};
  all.insert(all.end(), names.begin(), names.end());
  Index::Parts parts;
  std::vector<engine::index::Entry> ents(all.size());
  auto place = [&](size_t k) {
    const std::string match = engine::entry::normalize_for_match(all[k]);
    ents[k].display_off = static_cast<uint32_t>(parts.display_arena.size());
    ents[k].display_len = static_cast<uint32_t>(all[k].size());
    ents[k].match_off = static_cast<uint32_t>(parts.match_arena.size());
    ents[k].match_len = static_cast<uint32_t>(match.size());
    ents[k].parent = k == 0 ? engine::entry::kNoParent : 0;
    ents[k].flags = k == 0 ? engine::entry::kFolder : 0;
    parts.display_arena += all[k];
    parts.match_arena += match;
  };
  for (size_t i = 0; i < all.size(); ++i) place(reversed ? all.size() - 1 - i : i);
  parts.entries = ents;
  return Index::from_parts(std::move(parts));
}

TEST(Execute, CaseSensitiveWordsFindEveryCaseKeptForm) {
  // Names whose lower case is not one character for one: dotted capital I,
  // capital and final sigma, the Kelvin sign (composed to K), capital sharp
  // s, a title-case digraph, decomposed accents.
  const std::vector<std::string> names = {
      "\xC4\xB0STANBUL.txt", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCE\xBF\xCE\xA3.md", "\xE2\x84\xAA" "elvin", "Kelvin",
      "stra\xE1\xBA\x9E" "e", "Stra\xC3\x9F" "e", "\xC7\x85" "ungla", "Cafe\xCC\x81", "CAF\xC3\x89", "plain"};
  const Index in_order = flat_index(names, false);
  const Index out_of_order = flat_index(names, true);
  const char* queries[] = {"case:\xC4\xB0", "case:\xC4\xB0STAN", "case:\xCE\xA3", "case:\xCE\xA3\xCE\x91",
                           "case:K", "case:Ke", "case:\xE1\xBA\x9E", "case:\xC3\x9F", "case:\xC7\x85",
                           "case:\xC3\xA9", "case:\xC3\x89", "case:Caf", "case:la", "case:\xCE\xBF"};
  for (const char* q : queries) {
    const auto a = execute(in_order, plan_of(q), 100);
    const auto b = execute(out_of_order, plan_of(q), 100);
    EXPECT_EQ(a.ids, b.ids) << q;
    EXPECT_EQ(a.total, b.total) << q;
  }
  // The Kelvin sign's case-kept form is "K"; both names hold it.
  EXPECT_EQ(execute(in_order, plan_of("case:Ke"), 100).ids, (std::vector<uint32_t>{4, 5}));
}

// A bigger index, split into several pieces for the workers, with removed
// subtrees and re-listed folders so that the arena has gaps and later
// entries. Names are lower-case ASCII, so every query must give the same
// answer whether it is case-sensitive or not: the two take different roads.
Index generated_index() {
  static const char* kSyll[] = {"src", "main", "ab", "c", "report", "x", "lib", "te", "st", "a", "q", "7"};
  static const char* kExt[] = {".txt", ".c", ".h", "", ".md", ".rs"};
  Index idx;
  uint32_t root = *idx.insert("/r", engine::entry::kNoParent, engine::entry::kFolder);
  uint64_t s = 12345;
  auto rnd = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  };
  std::vector<uint32_t> folders;
  for (int d = 0; d < 300; ++d) {
    uint32_t parent = folders.empty() || d % 3 == 0 ? root : folders[rnd() % folders.size()];
    uint32_t f = *idx.insert("d" + std::to_string(d) + kSyll[rnd() % 12], parent, engine::entry::kFolder);
    folders.push_back(f);
    for (int k = 0; k < 250; ++k) {
      std::string name;
      for (uint32_t n = 1 + rnd() % 3; n-- > 0;) name += kSyll[rnd() % 12];
      name += kExt[rnd() % 6];
      (void)idx.insert(name, f, 0);
    }
  }
  std::vector<uint32_t> gone;
  for (size_t i = 0; i < folders.size(); i += 17) gone.push_back(folders[i]);
  idx.remove_many(gone);
  for (size_t i = 5; i < folders.size(); i += 23) {
    if (idx.entries()[folders[i]].is_removed()) continue;
    engine::index::Listing listing{{"srcmain.c", false}, {"abc", false}, {"newsrc", true}};
    (void)idx.diff_dir(folders[i], listing);
  }
  return idx;
}

const char* kDiffQueries[] = {"src",         "a",     "main.c",   "*.txt",      "a?c",  "path:d1 src", "whole: src",
                              "ab te",       "rep*",  "*x",       "path:d2",    "zzzz", "*c*a*b",      "srcmain",
                              "whole:a path:src", "st?", "?" ,    "reportreport"};

TEST(Execute, SameAnswerOnEveryRoad) {
  const Index idx = generated_index();
  ASSERT_GT(idx.size(), 70000u);
  util::pool::set_threads(4);
  for (const char* q : kDiffQueries) {
    const auto plain = execute(idx, plan_of(q), 500);
    const auto cased = execute(idx, plan_of(std::string("case: ") + q), 500);
    EXPECT_EQ(plain.ids, cased.ids) << q;
    EXPECT_EQ(plain.total, cased.total) << q;
    util::pool::set_threads(1);
    const auto single = execute(idx, plan_of(q), 500);
    util::pool::set_threads(4);
    EXPECT_EQ(plain.ids, single.ids) << q;
    EXPECT_EQ(plain.total, single.total) << q;
  }
  util::pool::set_threads(0);
}

// A limited search keeps only rows that can still enter its best ones, and
// its pieces share what they have found: the answer must be the head of the
// unlimited ranking, which keeps and scores every row.
TEST(Execute, BestRowsAreTheHeadOfTheWholeRanking) {
  const Index idx = generated_index();
  const char* extra[] = {"e", "t", "s", ".", "c", "d1", "te st"};
  std::vector<std::string> queries(std::begin(kDiffQueries), std::end(kDiffQueries));
  queries.insert(queries.end(), std::begin(extra), std::end(extra));
  for (unsigned threads : {1u, 4u}) {
    util::pool::set_threads(threads);
    for (const std::string& q : queries) {
      const auto all = execute(idx, plan_of(q), engine::query::kNoLimit);
      ASSERT_EQ(all.ids.size(), all.total) << q;
      for (size_t limit : {size_t{1}, size_t{7}, size_t{500}, size_t{1000}, size_t{3000}}) {
        const auto some = execute(idx, plan_of(q), limit);
        const size_t n = std::min<size_t>(limit, all.ids.size());
        EXPECT_EQ(some.ids, std::vector<uint32_t>(all.ids.begin(), all.ids.begin() + static_cast<ptrdiff_t>(n)))
            << q << " limit " << limit << " threads " << threads;
        EXPECT_EQ(some.total, all.total) << q;
      }
    }
  }
  util::pool::set_threads(0);
}

// One-word queries against a plain reading of every entry: match the word
// on the stored match name, score it, sort all rows. The search's own
// roads (the arena scan, its one-byte form, the shared bound) must give
// exactly that ranking.
TEST(Execute, OneWordQueriesRankAsAPlainReadingDoes) {
  const Index idx = generated_index();
  util::pool::set_threads(4);
  for (const char* q : {"e", "t", ".", "c", "a", "x", "src", "main.c", "*x", "a?c", "rep*", "st?", "zzzz"}) {
    const auto plan = plan_of(q);
    ASSERT_EQ(plan.name_patterns.size(), 1u) << q;
    const std::vector<engine::query::CPattern> cps{engine::query::CPattern::compile(plan.name_patterns[0])};
    std::vector<engine::query::Row> rows;
    for (uint32_t id = 0; id < idx.size(); ++id) {
      if (idx.entries()[id].is_removed()) continue;
      const std::string_view name = idx.match_name(id);
      if (!engine::query::match_pattern(name, cps[0])) continue;
      rows.push_back({name.size(), id, engine::query::score_of(name, cps)});
    }
    std::sort(rows.begin(), rows.end(), engine::query::cmp_rows);
    std::vector<uint32_t> want;
    for (const auto& r : rows) want.push_back(r.id);
    for (size_t limit : {size_t{10}, size_t{1000}, engine::query::kNoLimit}) {
      const auto got = execute(idx, plan, limit);
      EXPECT_EQ(got.total, rows.size()) << q;
      const size_t n = std::min(limit, want.size());
      EXPECT_EQ(got.ids, std::vector<uint32_t>(want.begin(), want.begin() + static_cast<ptrdiff_t>(n)))
          << q << " limit " << limit;
    }
  }
  util::pool::set_threads(0);
}

using tvltest::TempDir;

TEST(Execute, OwnedAndMappedAgree) {
  TempDir dir;
  Tree t("/Users/Me", kPaths);
  const std::vector<uint32_t> gone = {t.id("docs/old")};
  t.idx.remove_many(gone);
  const Index big = generated_index();
  struct Case {
    const Index* idx;
    std::vector<std::string> queries;
  };
  std::vector<std::string> small_queries;
  for (const auto& c : kQueries) small_queries.push_back(c.query);
  const Case cases[] = {{&t.idx, small_queries}, {&big, {std::begin(kDiffQueries), std::end(kDiffQueries)}}};
  for (const Case& c : cases) {
    const std::string path = dir.file("index.bin");
    ASSERT_TRUE(engine::persist::write_atomic(*c.idx, {}, path).has_value());
    auto view = engine::persist::load_mmap(path);
    ASSERT_TRUE(view.has_value());
    for (const std::string& q : c.queries) {
      const auto owned = execute(*c.idx, plan_of(q), 1000);
      const auto mapped = execute(**view, plan_of(q), 1000);
      EXPECT_EQ(owned.ids, mapped.ids) << q;
      EXPECT_EQ(owned.total, mapped.total) << q;
    }
  }
}

TEST(Execute, HugeQueriesStayCheap) {
  // A megabyte of query text against long names: all of it linear.
  Tree t("/r");
  const std::string long_a(3000, 'a');
  t.add(long_a);
  t.add(long_a + "b");
  std::string star_query;
  for (int i = 0; i < 1000; ++i) star_query += "*a";
  star_query += "*c";
  EXPECT_EQ(execute(t.idx, plan_of(star_query), 10).total, 0u);
  const std::string q(std::string(1 << 20, '?'));
  EXPECT_EQ(execute(t.idx, plan_of(q), 10).total, 0u);
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "aaaa ";
  EXPECT_EQ(execute(t.idx, plan_of(many), 10).total, 2u);
  std::string qa(1500, '?');
  EXPECT_EQ(execute(t.idx, plan_of("*" + qa + "b"), 10).total, 1u);
  EXPECT_EQ(execute(t.idx, plan_of(std::string(2000, 'a') + "b"), 10).total, 1u);
}

TEST(Execute, TheBudgetCountsTheMatchingsWorkNotItsTime) {
  // Enough entries for every pass to check its budget between blocks.
  Index idx;
  const uint32_t root = idx.insert("/r", engine::entry::kNoParent, engine::entry::kFolder).value();
  std::vector<uint32_t> dirs;
  for (int d = 0; d < 50; ++d)
    dirs.push_back(idx.insert("dir-" + std::to_string(d), root, engine::entry::kFolder).value());
  for (int i = 0; i < 200'000; ++i)
    ASSERT_TRUE(idx.insert("file-" + std::to_string(i) + ".txt", dirs[static_cast<size_t>(i) % dirs.size()], 0));
  // Other searches keep the pool busy meanwhile, as other clients do: they
  // make the pass slower, never costlier.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    const auto plan = plan_of("*e*");
    while (!stop.load()) execute(idx, plan, 1000);
  });
  for (const char* q : {"file", "*i*e*.txt", "path:dir file", "case:File", "whole:txt", "path:dir-4"}) {
    const auto plan = plan_of(q);
    const engine::query::Execution free = execute(idx, plan, 10);
    ASSERT_GT(free.work, 0u) << q;
    EXPECT_FALSE(free.cut) << q;
    const engine::query::Budget exact{free.work};
    for (int r = 0; r < 5; ++r) {
      const engine::query::Execution again = execute(idx, plan, 10, &exact);
      EXPECT_FALSE(again.cut) << q;
      EXPECT_EQ(again.work, free.work) << q;
      EXPECT_EQ(again.total, free.total) << q;
      EXPECT_EQ(again.ids, free.ids) << q;
    }
    const engine::query::Budget quarter{free.work / 4};
    EXPECT_TRUE(execute(idx, plan, 10, &quarter).cut) << q;
  }
  stop.store(true);
  busy.join();
}

}  // namespace
