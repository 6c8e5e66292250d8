// Column-sorted execution: the relevance ranking, or every match ordered by
// name, size, modification time or path, optionally reversed. Sizes and
// times come only from the caller's stat callback; the engine reads no file
// metadata itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/index/index.h"
#include "engine/query/execute.h"
#include "engine/query/parse.h"

namespace engine::query {

// Every order a search can ask for, each with the word a request names it
// by and its answer echoes. The list is the only place a key is named: the
// enumeration, the words and the debug names all follow from it, so a key
// cannot exist without its word (it would otherwise run, and be echoed, as
// relevance). Relevance comes first: it is the order of a request that
// names none.
#define TVL_SORT_KEYS(X)    \
  X(Relevance, "relevance") \
  X(Name, "name")           \
  X(Size, "size")           \
  X(Mtime, "mtime")         \
  X(Path, "path")

enum class SortKey : uint8_t {
#define TVL_X(name, word) name,
  TVL_SORT_KEYS(TVL_X)
#undef TVL_X
};

// Every key, in the list's order.
inline constexpr SortKey kSortKeys[] = {
#define TVL_X(name, word) SortKey::name,
    TVL_SORT_KEYS(TVL_X)
#undef TVL_X
};

// The key's name in the list: "Relevance", "Name", "Size", "Mtime", "Path".
std::string_view to_string(SortKey key);

// The word a search request names the order by, and the one its answer
// echoes: "relevance", "name", "size", "mtime", "path".
std::string_view sort_word(SortKey key);
// Nothing for a word outside the list (the case counts).
std::optional<SortKey> sort_key_of(std::string_view word);
inline std::ostream& operator<<(std::ostream& os, SortKey key) { return os << to_string(key); }

// (size in bytes, modification time in seconds); either absent when it
// could not be read.
using StatPair = std::pair<std::optional<uint64_t>, std::optional<uint64_t>>;

// Given entry numbers, returns one pair per number, in the same order.
using StatFn = std::function<std::vector<StatPair>(std::span<const uint32_t>)>;

struct SortedExecution {
  std::vector<uint32_t> ids;  // in the requested order, at most `limit`
  double search_ms = 0;       // searching and ordering, the stat step excluded
  double stat_ms = 0;         // the stat step
  uint32_t total = 0;         // all matches, whatever the limit
  bool cut = false;           // the budget ran out: ids and total are partial
  uint64_t work = 0;          // units of matching work spent (Budget)
};

// Relevance ignores `descending` and never calls `stat`. Size and Mtime
// call `stat` exactly once with every match (also none); Name and Path do
// not call it. Every column order falls back on the entry number, so it is
// total; `descending` reverses the whole ordered list before the limit.
// Absent sizes sort after every present size, absent times count as 0.
// With a budget, a pass that runs out of it stops early and says `cut`;
// a cut search is not ordered (nor stat'ed).
SortedExecution execute_sorted(const index::IndexView& view, const QueryPlan& plan, size_t limit, SortKey key,
                               bool descending, const StatFn& stat, const Budget* budget = nullptr);

}  // namespace engine::query

template <>
struct fmt::formatter<engine::query::SortKey> : fmt::formatter<std::string_view> {
  auto format(engine::query::SortKey k, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(engine::query::to_string(k), ctx);
  }
};
