#include "engine/query/sorted.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>

#include "util/pool.h"
#include "util/utf8.h"

namespace engine::query {
namespace {

using Clock = std::chrono::steady_clock;
using entry::Entry;

std::string_view name_at(std::string_view arena, const Entry& e) {
  if (static_cast<uint64_t>(e.display_off) + e.display_len > arena.size()) return {};
  return arena.substr(e.display_off, e.display_len);
}

// Stable least-significant-digit radix sort by a 64-bit key, one byte a
// pass; passes where every key has the same byte are skipped (sizes and
// times share their high bytes, names their leading letters). A comparison
// sort of random keys spends most of its time on mispredicted branches.
template <typename T, typename KeyOf>
void radix_sort(T* v, size_t n, T* tmp, KeyOf key_of) {
  if (n < 2) return;
  // All eight histograms in one read of the keys.
  size_t counts[8][256] = {};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = key_of(v[i]);
    for (unsigned b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xFF];
  }
  T* from = v;
  T* to = tmp;
  for (unsigned b = 0; b < 8; ++b) {
    size_t* c = counts[b];
    const unsigned shift = 8 * b;
    if (c[(key_of(from[0]) >> shift) & 0xFF] == n) continue;
    size_t at = 0;
    for (unsigned d = 0; d < 256; ++d) {
      const size_t k = c[d];
      c[d] = at;
      at += k;
    }
    for (size_t i = 0; i < n; ++i) to[c[(key_of(from[i]) >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != v) std::copy(from, from + n, v);
}

template <typename T, typename KeyOf>
void radix_sort(std::vector<T>& v, std::vector<T>& tmp, KeyOf key_of) {
  tmp.resize(v.size());
  radix_sort(v.data(), v.size(), tmp.data(), key_of);
}

// One value to order by bytes, with the eight of its bytes the sort is at
// now, read once per level instead of once per comparison or bucket.
struct ByteKey {
  uint64_t word;  // bytes [depth, depth + 8) big-endian, zeros past the end
  const char* data;
  uint32_t len;
  uint32_t id;
};

// How many of the word's bytes the string has at `depth` (0 to 8).
inline uint32_t held(const ByteKey& k, size_t depth) {
  return k.len > depth ? static_cast<uint32_t>(std::min<size_t>(k.len - depth, 8)) : 0;
}

inline void load_word(ByteKey& k, size_t depth) {
  const uint32_t n = held(k, depth);
  unsigned char buf[8] = {};
  if (n) std::memcpy(buf, k.data + depth, n);
  uint64_t w;
  std::memcpy(&w, buf, 8);
  k.word = __builtin_bswap64(w);
}

struct ByteRange {
  size_t b, e, depth;
};

inline auto word_order(size_t d) {
  return [d](const ByteKey& x, const ByteKey& y) {
    if (x.word != y.word) return x.word < y.word;
    const uint32_t hx = held(x, d), hy = held(y, d);
    return hx != hy ? hx < hy : x.id < y.id;
  };
}

// One level of the sort of v[r.b, r.e), keys in ascending entry number:
// reads each string's word at the range's depth (stepping over words the
// whole range shares), orders the range by those words (a stable radix
// sort for large ranges, so equal words keep entry order) and hands back
// the runs of strings that share the word and go on past it, in entry
// order again. A string that ends sorts before every longer one with the
// same bytes; equal strings stay in entry order.
void sort_level(ByteKey* v, ByteRange r, std::vector<ByteKey>& tmp, std::vector<ByteRange>& more) {
  ByteKey* first = v + r.b;
  ByteKey* last = v + r.e;
  for (;;) {
    bool same = true;
    for (ByteKey* it = first; it != last; ++it) {
      load_word(*it, r.depth);
      same &= it->word == first->word && held(*it, r.depth) == 8;
    }
    if (!same) break;
    r.depth += 8;  // a prefix the whole range shares: nothing to order
  }
  const size_t n = r.e - r.b;
  if (n < 4096) {
    std::sort(first, last, word_order(r.depth));
  } else {
    tmp.resize(n);
    radix_sort(first, n, tmp.data(), [](const ByteKey& k) { return k.word; });
    // Equal words from strings of different lengths (only a zero byte
    // pads like an end): the shorter first.
    for (ByteKey* a = first; a != last;) {
      ByteKey* z = a + 1;
      bool mixed = false;
      while (z != last && z->word == a->word) {
        mixed |= held(*z, r.depth) != held(*a, r.depth);
        ++z;
      }
      if (mixed) std::sort(a, z, word_order(r.depth));
      a = z;
    }
  }
  for (ByteKey* a = first; a != last;) {
    ByteKey* z = a + 1;
    while (z != last && z->word == a->word && held(*z, r.depth) == held(*a, r.depth)) ++z;
    if (z - a > 1 && held(*a, r.depth) == 8)
      more.push_back({static_cast<size_t>(a - v), static_cast<size_t>(z - v), r.depth + 8});
    a = z;
  }
}

// Sorts each range to the end, level by level. Work is kept on an explicit
// stack, so a long common prefix never deepens the call stack.
void sort_ranges(ByteKey* v, std::vector<ByteRange> work) {
  std::vector<ByteKey> tmp;
  while (!work.empty()) {
    const ByteRange r = work.back();
    work.pop_back();
    sort_level(v, r, tmp, work);
  }
}

// Most-significant-first sort of byte strings that are in ascending entry
// number, eight bytes a level. The first levels split the whole list into
// ranges that no longer depend on each other, and those are sorted in
// parallel on the pool.
void sort_bytes(std::vector<ByteKey>& v) {
  constexpr size_t kParallelFrom = 1 << 15;
  if (v.size() < kParallelFrom) return sort_ranges(v.data(), {{0, v.size(), 0}});
  const size_t big = std::max<size_t>(kParallelFrom / 4, v.size() / (4 * std::max<size_t>(1, util::pool::threads())));
  std::vector<ByteRange> ranges, next;
  std::vector<ByteKey> tmp;
  sort_level(v.data(), {0, v.size(), 0}, tmp, ranges);
  // Ranges still larger than a fair share of one worker are split again
  // first, a few levels at most.
  for (int round = 0; round < 4; ++round) {
    next.clear();
    bool split = false;
    for (const ByteRange& r : ranges) {
      if (r.e - r.b > big) {
        sort_level(v.data(), r, tmp, next);
        split = true;
      } else {
        next.push_back(r);
      }
    }
    ranges.swap(next);
    if (!split) break;
  }
  util::pool::parallel_for(ranges.size(), 1, [&](size_t b, size_t e) {
    sort_ranges(v.data(), std::vector<ByteRange>(ranges.begin() + static_cast<ptrdiff_t>(b),
                                                 ranges.begin() + static_cast<ptrdiff_t>(e)));
  });
}

// Orders `ids` (ascending) by the byte strings `value(i)` gives for the
// i-th of them, unsigned byte by byte, a prefix first, equal ones by entry
// number.
template <typename ValueOf>
void sort_by_bytes(std::vector<uint32_t>& ids, ValueOf&& value) {
  if (ids.empty()) return;
  std::vector<ByteKey> keys;
  keys.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string_view v = value(i);
    keys.push_back({0, v.data(), static_cast<uint32_t>(v.size()), ids[i]});
  }
  sort_bytes(keys);
  for (size_t i = 0; i < keys.size(); ++i) ids[i] = keys[i].id;
}

void append_name(std::string& buf, std::string_view name) {
  // Each name on its own: a "/" ends any ill-formed sequence, so this is
  // the same as converting the joined path.
  if (util::is_valid_utf8(name))
    buf.append(name);
  else
    util::append_lossy_utf8(buf, name);
}

// Full paths of `ids`, as full_path_dyn builds them, end to end in one
// buffer; offsets[i]..offsets[i + 1] is the i-th. Matches come in entry
// order, so siblings are mostly neighbours: the folder part of the last
// path is reused instead of walking up again.
void build_paths(const index::IndexView& view, const std::vector<uint32_t>& ids, std::string& buf,
                 std::vector<size_t>& offsets) {
  const auto ents = view.entries();
  const std::string_view arena = view.display_arena();
  std::vector<uint32_t> chain;
  offsets.reserve(ids.size() + 1);
  offsets.push_back(0);
  uint32_t last_parent = entry::kNoParent;
  size_t prefix_at = 0, prefix_len = 0;  // the last path's folder part, "/" included
  for (uint32_t id : ids) {
    const size_t start = buf.size();
    const uint32_t parent = ents[id].parent;
    if (parent != entry::kNoParent && parent < id && parent == last_parent) {
      buf.reserve(buf.size() + prefix_len + ents[id].display_len);
      buf.append(buf.data() + prefix_at, prefix_len);
    } else {
      chain.clear();
      for (uint32_t cur = parent; cur != entry::kNoParent;) {
        chain.push_back(cur);
        const uint32_t p = ents[cur].parent;
        // Parents always have smaller numbers; anything else ends the walk.
        if (p == entry::kNoParent || p >= cur) break;
        cur = p;
      }
      if (parent >= id) chain.clear();
      for (size_t i = chain.size(); i-- > 0;) {
        append_name(buf, name_at(arena, ents[chain[i]]));
        buf.push_back('/');
      }
    }
    last_parent = parent;
    prefix_at = start;
    prefix_len = buf.size() - start;
    append_name(buf, name_at(arena, ents[id]));
    offsets.push_back(buf.size());
  }
}

}  // namespace

namespace {

struct SortName {
  SortKey key;
  std::string_view wire;
  std::string_view debug;
};

// One row per key, in the enumeration's order, so a key's row is at its value.
constexpr SortName kSortNames[] = {
#define TVL_X(name, word) {SortKey::name, word, #name},
    TVL_SORT_KEYS(TVL_X)
#undef TVL_X
};

const SortName& name_of(SortKey key) {
  const auto i = static_cast<size_t>(key);
  return i < std::size(kSortNames) ? kSortNames[i] : kSortNames[0];  // a value outside the enumeration
}

// Whether `key` is one of the columns' orders, which read and sort every
// match, rather than the relevance ranking. Every key has its case and there
// is no default: with -Werror=switch a key added without one does not
// compile, where it would quietly have run in relevance order.
bool orders_by_column(SortKey key) {
  switch (key) {
    case SortKey::Relevance: return false;
    case SortKey::Name:
    case SortKey::Size:
    case SortKey::Mtime:
    case SortKey::Path: return true;
  }
  return false;  // a value outside the enumeration
}

}  // namespace

std::string_view to_string(SortKey key) { return name_of(key).debug; }

std::string_view sort_word(SortKey key) { return name_of(key).wire; }

std::optional<SortKey> sort_key_of(std::string_view word) {
  for (const auto& n : kSortNames)
    if (n.wire == word) return n.key;
  return std::nullopt;
}

SortedExecution execute_sorted(const index::IndexView& view, const QueryPlan& plan, size_t limit, SortKey key,
                               bool descending, const StatFn& stat, const Budget* budget) {
  SortedExecution out;
  if (!orders_by_column(key)) {
    Execution ex = execute(view, plan, limit, budget);
    out.ids = std::move(ex.ids);
    out.search_ms = ex.elapsed_ms;
    out.total = ex.total;
    out.cut = ex.cut;
    out.work = ex.work;
    return out;
  }

  const auto start = Clock::now();
  // Every match; the column order below is total, so the order they come
  // in does not matter and they need no relevance ranking first.
  bool cut = false;
  std::vector<uint32_t> ids = detail::matching_ids(view, plan, budget, &cut, &out.work);
  out.total = static_cast<uint32_t>(ids.size());
  if (cut) {
    out.cut = true;
    out.search_ms = to_ms(Clock::now() - start);
    return out;
  }

  const auto mark = Clock::now();
  std::vector<StatPair> pairs;
  if ((key == SortKey::Size || key == SortKey::Mtime) && stat) pairs = stat(std::span<const uint32_t>(ids));
  const auto stat_time = Clock::now() - mark;

  switch (key) {
    case SortKey::Size:
    case SortKey::Mtime: {
      // The i-th pair belongs to the i-th entry number; a callback that
      // returns too few leaves the rest with both values absent.
      struct Keyed {
        uint64_t v;
        uint32_t id;
      };
      std::vector<Keyed> keyed;
      keyed.reserve(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        const StatPair* p = i < pairs.size() ? &pairs[i] : nullptr;
        uint64_t v;
        if (key == SortKey::Size) {
          v = p && p->first ? *p->first : UINT64_MAX;  // absent after every size
        } else {
          v = UINT64_MAX - (p && p->second ? *p->second : 0);  // newest first, absent as 0
        }
        keyed.push_back({v, ids[i]});
      }
      // The matches come in ascending entry number and the sort is stable,
      // so equal values stay in entry order.
      std::vector<Keyed> tmp;
      radix_sort(keyed, tmp, [](const Keyed& k) { return k.v; });
      for (size_t i = 0; i < keyed.size(); ++i) ids[i] = keyed[i].id;
      break;
    }
    case SortKey::Name: {
      const auto ents = view.entries();
      const std::string_view arena = view.display_arena();
      sort_by_bytes(ids, [&](size_t i) { return name_at(arena, ents[ids[i]]); });
      break;
    }
    case SortKey::Path: {
      std::string buf;
      std::vector<size_t> offsets;
      build_paths(view, ids, buf, offsets);
      sort_by_bytes(ids, [&](size_t i) {
        return std::string_view(buf).substr(offsets[i], offsets[i + 1] - offsets[i]);
      });
      break;
    }
    case SortKey::Relevance: break;
  }
  if (descending) std::reverse(ids.begin(), ids.end());
  const auto elapsed = Clock::now() - start;

  if (ids.size() > limit) ids.resize(limit);
  out.ids = std::move(ids);
  out.stat_ms = to_ms(stat_time);
  out.search_ms = to_ms(elapsed) - out.stat_ms;
  return out;
}

}  // namespace engine::query
