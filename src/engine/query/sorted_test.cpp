#include "engine/query/sorted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/query_fixtures.h"

namespace {

using engine::query::execute_sorted;
using engine::query::SortKey;
using engine::query::StatPair;
using tvltest::plan_of;
using tvltest::Tree;

constexpr auto kNone = std::nullopt;

// Six files below /s, each with a stored size and time (or none).
struct Fixture {
  Tree t{"/s", {"Zeta", "alpha", "ab", "abc", "\xE4\xB8\xAD\xE6\x96\x87", "Beta"}};
  std::map<std::string, StatPair> stats = {
      {"Zeta", {10, 100}}, {"alpha", {kNone, 0}},   {"ab", {5, kNone}},
      {"abc", {10, 300}},  {"\xE4\xB8\xAD\xE6\x96\x87", {0, 100}}, {"Beta", {kNone, kNone}},
  };
  std::vector<std::vector<uint32_t>> calls;

  engine::query::StatFn stat_fn() {
    return [this](std::span<const uint32_t> ids) {
      calls.emplace_back(ids.begin(), ids.end());
      std::vector<StatPair> out;
      for (uint32_t id : ids) out.push_back(stats.at(t.rel(id)));
      return out;
    };
  }

  std::vector<std::string> sorted(std::string_view query, SortKey key, bool desc, size_t limit = 100) {
    auto fn = stat_fn();
    return t.rels(execute_sorted(t.idx, plan_of(query), limit, key, desc, fn).ids);
  }
};

struct OrderCase {
  SortKey key;
  bool desc;
  size_t limit;
  std::vector<std::string> want;
};

class SortedTable : public ::testing::TestWithParam<OrderCase> {};

const std::string kCjk = "\xE4\xB8\xAD\xE6\x96\x87";

TEST_P(SortedTable, Orders) {
  Fixture f;
  const OrderCase& c = GetParam();
  EXPECT_EQ(f.sorted("path:/s", c.key, c.desc, c.limit), c.want) << c.key << (c.desc ? " desc" : "");
}

const OrderCase kOrders[] = {
    // Bytes as stored: upper case before lower case, a prefix first,
    // non-ASCII after ASCII.
    {SortKey::Name, false, 100, {"Beta", "Zeta", "ab", "abc", "alpha", kCjk}},
    {SortKey::Name, true, 100, {kCjk, "alpha", "abc", "ab", "Zeta", "Beta"}},
    {SortKey::Name, true, 2, {kCjk, "alpha"}},  // the last two of the ascending order
    // Smallest first, absent sizes last, equal ones by entry number.
    {SortKey::Size, false, 100, {kCjk, "ab", "Zeta", "abc", "alpha", "Beta"}},
    {SortKey::Size, true, 100, {"Beta", "alpha", "abc", "Zeta", "ab", kCjk}},
    {SortKey::Size, false, 3, {kCjk, "ab", "Zeta"}},
    // Newest first; an absent time counts as 0 and ties with a real 0.
    {SortKey::Mtime, false, 100, {"abc", "Zeta", kCjk, "alpha", "ab", "Beta"}},
    {SortKey::Mtime, true, 100, {"Beta", "ab", "alpha", kCjk, "Zeta", "abc"}},
    {SortKey::Path, false, 100, {"Beta", "Zeta", "ab", "abc", "alpha", kCjk}},
    // Relevance: score 3 for all (no name word), then length, then entry.
    {SortKey::Relevance, false, 100, {"ab", "abc", "Zeta", "Beta", "alpha", kCjk}},
    {SortKey::Relevance, true, 100, {"ab", "abc", "Zeta", "Beta", "alpha", kCjk}},
    {SortKey::Relevance, false, 2, {"ab", "abc"}},
};

INSTANTIATE_TEST_SUITE_P(Keys, SortedTable, ::testing::ValuesIn(kOrders));

TEST(SortWords, EveryKeyHasOneWordAndBack) {
  const std::pair<SortKey, const char*> words[] = {
      {SortKey::Relevance, "relevance"}, {SortKey::Name, "name"}, {SortKey::Size, "size"},
      {SortKey::Mtime, "mtime"},         {SortKey::Path, "path"},
  };
  for (const auto& [key, word] : words) {
    EXPECT_EQ(engine::query::sort_word(key), word);
    EXPECT_EQ(engine::query::sort_key_of(word), key);
  }
  for (const char* odd : {"", "Name", "SIZE", "date", "relevance "}) EXPECT_FALSE(engine::query::sort_key_of(odd)) << odd;
  EXPECT_EQ(engine::query::to_string(SortKey::Mtime), "Mtime");
  // A key added to the list shows up here, and must be added above too.
  EXPECT_EQ(std::size(words), std::size(engine::query::kSortKeys));
}

// Only relevance may answer "relevance": any other key echoing it would
// read, to a client, as its order not applied.
TEST(SortWords, EveryListedKeyHasItsOwnWord) {
  std::set<std::string_view> seen;
  for (SortKey key : engine::query::kSortKeys) {
    const std::string_view word = engine::query::sort_word(key);
    EXPECT_TRUE(seen.insert(word).second) << key << " shares " << word;
    EXPECT_EQ(engine::query::sort_key_of(word), key) << word;
    EXPECT_EQ(word == "relevance", key == SortKey::Relevance) << key;
  }
  EXPECT_EQ(engine::query::kSortKeys[0], SortKey::Relevance);
}

TEST(Sorted, PathsOrderByBytesNotByFolder) {
  Tree t("/x", {"a/", "a/c", "a-b", "a.txt"});
  const std::vector<std::string> want = {"a", "a-b", "a.txt", "a/c"};
  const engine::query::StatFn no_stat;
  EXPECT_EQ(t.rels(execute_sorted(t.idx, plan_of("path:/x"), 10, SortKey::Path, false, no_stat).ids), want);
}

TEST(Sorted, StatCallbackSeesEveryMatchOnce) {
  for (SortKey key : {SortKey::Size, SortKey::Mtime}) {
    Fixture f;
    auto fn = f.stat_fn();
    // No matches: still one call, with nothing.
    auto none = execute_sorted(f.t.idx, plan_of("nothing-like-this"), 10, key, false, fn);
    EXPECT_TRUE(none.ids.empty());
    EXPECT_EQ(none.total, 0u);
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_TRUE(f.calls[0].empty());
    // A limit of 0: no ids, but the callback gets all six.
    auto zero = execute_sorted(f.t.idx, plan_of("path:/s"), 0, key, false, fn);
    EXPECT_TRUE(zero.ids.empty());
    EXPECT_EQ(zero.total, 6u);
    ASSERT_EQ(f.calls.size(), 2u);
    EXPECT_EQ(f.calls[1].size(), 6u);
    EXPECT_GE(zero.stat_ms, 0.0);
    EXPECT_GE(zero.search_ms, 0.0);
  }
  for (SortKey key : {SortKey::Relevance, SortKey::Name, SortKey::Path}) {
    Fixture f;
    auto fn = f.stat_fn();
    auto r = execute_sorted(f.t.idx, plan_of("a"), 10, key, true, fn);
    EXPECT_EQ(r.total, 5u) << key;  // the root's name "/s" holds no "a"
    EXPECT_TRUE(f.calls.empty()) << key;
    if (key == SortKey::Relevance) {
      EXPECT_EQ(r.stat_ms, 0.0);
    }
  }
}

TEST(Sorted, ShortStatAnswerCountsAsAbsent) {
  Fixture f;
  const engine::query::StatFn short_fn = [](std::span<const uint32_t>) {
    return std::vector<StatPair>{};
  };
  // Nothing known: every size absent, so entry order, reversed.
  const auto r = execute_sorted(f.t.idx, plan_of("path:/s"), 10, SortKey::Size, true, short_fn);
  EXPECT_EQ(f.t.rels(r.ids), (std::vector<std::string>{"Beta", kCjk, "abc", "ab", "alpha", "Zeta"}));
}

class SortedMany : public ::testing::TestWithParam<int> {};

// Enough names for the radix passes, and at the larger size for the sort
// to split them over the pool: duplicates, prefixes of each other, long
// shared stretches, upper case, non-ASCII, nested folders.
TEST_P(SortedMany, ValuesOrderLikeAPlainSort) {
  const std::vector<std::string> pieces = {"a", "ab", "B", "\xC3\xA9", "-", ".", "_", "xxxxxxxxxx", "0", "\xE4\xB8\xAD"};
  Tree t("/root");
  std::vector<std::string> folders = {""};
  uint64_t seed = 99;
  auto rnd = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>(seed >> 33);
  };
  for (int i = 0; i < GetParam(); ++i) {
    std::string name;
    for (size_t n = 1 + rnd() % 4; n-- > 0;) name += pieces[rnd() % pieces.size()];
    const std::string& dir = folders[rnd() % folders.size()];
    const std::string rel = dir.empty() ? name : dir + "/" + name;
    if (t.ids.count(rel)) continue;
    if (rnd() % 5 == 0) {
      t.add(rel + "/");
      folders.push_back(rel);
    } else {
      t.add(rel);
    }
  }
  ASSERT_GT(t.idx.size(), static_cast<uint32_t>(GetParam() / 2));
  const auto plan = plan_of("**");
  std::vector<uint32_t> all;
  for (uint32_t i = 0; i < t.idx.size(); ++i) all.push_back(i);
  std::vector<StatPair> stats(t.idx.size());
  for (auto& st : stats) {
    if (rnd() % 4) st.first = rnd() % 50;
    if (rnd() % 4) st.second = rnd() % 50;
  }
  const engine::query::StatFn stat = [&](std::span<const uint32_t> ids) {
    std::vector<StatPair> out;
    for (uint32_t id : ids) out.push_back(stats[id]);
    return out;
  };
  auto by = [&](auto key_of) {
    std::vector<decltype(key_of(0u))> keys;
    for (uint32_t i : all) keys.push_back(key_of(i));
    std::vector<uint32_t> v = all;
    std::sort(v.begin(), v.end(), [&](uint32_t a, uint32_t b) {
      return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
    });
    return v;
  };
  const auto name_order = by([&](uint32_t i) { return std::string(t.idx.display_name(i)); });
  const auto path_order = by([&](uint32_t i) { return t.idx.full_path_dyn(i); });
  const auto size_order = by([&](uint32_t i) { return stats[i].first.value_or(UINT64_MAX); });
  const auto time_order = by([&](uint32_t i) { return UINT64_MAX - stats[i].second.value_or(0); });
  const size_t n = all.size();
  EXPECT_EQ(execute_sorted(t.idx, plan, n, SortKey::Name, false, stat).ids, name_order);
  EXPECT_EQ(execute_sorted(t.idx, plan, n, SortKey::Path, false, stat).ids, path_order);
  EXPECT_EQ(execute_sorted(t.idx, plan, n, SortKey::Size, false, stat).ids, size_order);
  EXPECT_EQ(execute_sorted(t.idx, plan, n, SortKey::Mtime, false, stat).ids, time_order);
  auto reversed = path_order;
  std::reverse(reversed.begin(), reversed.end());
  reversed.resize(10);
  EXPECT_EQ(execute_sorted(t.idx, plan, 10, SortKey::Path, true, stat).ids, reversed);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SortedMany, ::testing::Values(3000, 80000));

TEST(Sorted, KeysPrintTheirNames) {
  EXPECT_EQ(fmt::format("{} {}", SortKey::Mtime, SortKey::Relevance), "Mtime Relevance");
}

}  // namespace
