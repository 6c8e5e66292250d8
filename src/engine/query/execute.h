// Relevance execution: a parsed query over any read-only index view (the
// owned index or the mapped file) in parallel on the process-wide pool,
// yielding the best `limit` matches in relevance order and the count of all.
//
// One call reads the view's tables once and then works on them directly;
// the patterns are prepared once and shared read-only by the workers, each
// of which keeps its own rows, so nothing is locked and nothing is
// allocated per entry. The caller keeps the view unchanged for the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/index/index.h"
#include "engine/query/parse.h"

namespace engine::query {

// One matching entry.
struct Row {
  size_t name_len = 0;  // bytes of the name form that matched
  uint32_t id = 0;      // entry number
  uint8_t score = 0;    // 3, 2 or 1
  bool operator==(const Row&) const = default;
};

// Relevance order: higher score first, then the shorter name, then the
// lower entry number. True when `a` comes before `b`; a total order.
inline bool cmp_rows(const Row& a, const Row& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.name_len != b.name_len) return a.name_len < b.name_len;
  return a.id < b.id;
}

struct Execution {
  std::vector<uint32_t> ids;  // best first, at most `limit`
  double elapsed_ms = 0;
  uint32_t total = 0;         // all matches, whatever the limit
  bool cut = false;           // the budget ran out: ids and total are partial
  uint64_t work = 0;          // the units of work the pass spent
};

// What one pass may spend, in units of the matching's own work: one unit
// is one byte of a name or folder path put to one part of one word (a "?"
// part counts its automaton words), and every entry looked at costs a few
// more. Each pass charges the blocks its workers have scanned, an upper
// bound of what their patterns can cost there, so a search spends the same
// over the same index however busy the machine is or however slow its
// clock: a loaded machine makes it slower, never refused. Once the budget
// is spent the workers stop at their next check (between blocks of a few
// thousand entries, never before the first, so a small index is never
// cut) and the result says `cut`. The caller holds the index's read lock
// for the pass, so the budget bounds how long a writer or a queued reader
// waits behind a hostile query.
struct Budget {
  uint64_t units = UINT64_MAX;
};

// What each entry looked at is charged beside the bytes of its name.
inline constexpr uint64_t kUnitsPerEntry = 16;

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// A limit of 0 counts without listing.
Execution execute(const index::IndexView& view, const QueryPlan& plan, size_t limit, const Budget* budget = nullptr);

// Milliseconds as (whole seconds + nanoseconds / 10^9) * 1000.
double to_ms(std::chrono::steady_clock::duration d);

namespace detail {
// Every matching entry number in ascending order, unscored; what a column
// order needs, since it orders all matches itself.
// `cut` is set when the budget ran out before every entry was seen, `work`
// to the units spent.
std::vector<uint32_t> matching_ids(const index::IndexView& view, const QueryPlan& plan, const Budget* budget = nullptr,
                                   bool* cut = nullptr, uint64_t* work = nullptr);
}  // namespace detail

}  // namespace engine::query
