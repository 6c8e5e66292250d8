#include "engine/query/execute.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include <unicode/normalizer2.h>

#include "engine/entry/entry.h"
#include "engine/query/pattern.h"
#include "util/pool.h"
#include "util/utf8.h"

namespace engine::query {
namespace {

using entry::Entry;
using entry::kFolder;
using entry::kRemoved;

// Identical words add nothing to an all-must-match query but would be
// matched again for every entry; the first of each stays where it was, so
// the first pattern (which decides the score) is unchanged.
std::vector<CPattern> prepare(const std::vector<Pattern>& patterns) {
  // Equal patterns are found by sorting hashes rather than through a set
  // of keys: a long query has hundreds of thousands of words.
  std::vector<std::pair<uint64_t, uint32_t>> hashed;
  hashed.reserve(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    const Pattern& p = patterns[i];
    uint64_t h = 0x9E3779B97F4A7C15ull * (1 + p.anchored_start + 2 * p.anchored_end);
    for (const std::string& part : p.parts) h = (h ^ std::hash<std::string_view>{}(part)) * 0x100000001B3ull + part.size();
    hashed.emplace_back(h, static_cast<uint32_t>(i));
  }
  std::sort(hashed.begin(), hashed.end());
  std::vector<bool> dup(patterns.size(), false);
  for (size_t i = 0; i < hashed.size();) {
    size_t j = i + 1;
    while (j < hashed.size() && hashed[j].first == hashed[i].first) ++j;
    // Within one hash, in text order: a pattern equal to an earlier one goes.
    for (size_t x = i + 1; x < j; ++x)
      for (size_t y = i; y < x; ++y)
        if (!dup[hashed[y].second] && patterns[hashed[y].second] == patterns[hashed[x].second]) {
          dup[hashed[x].second] = true;
          break;
        }
    i = j;
  }
  std::vector<CPattern> out;
  out.reserve(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i)
    if (!dup[i]) out.push_back(CPattern::compile(patterns[i]));
  return out;
}

inline bool in_range(std::string_view arena, uint32_t off, uint32_t len) {
  return static_cast<uint64_t>(off) + len <= arena.size();
}

bool all_ascii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

// Everything one pass needs, read from the view once and shared read-only
// by the workers.
struct Job {
  const index::IndexView* view = nullptr;
  std::span<const Entry> ents;
  std::string_view match;
  std::string_view display;
  std::string_view pool;
  const index::Index* owned = nullptr;  // called directly; any other view through path_seg
  std::vector<CPattern> names;
  std::vector<CPattern> paths;
  bool case_sensitive = false;
  bool whole_word = false;
  const icu::Normalizer2* nfc = nullptr;
  std::vector<uint8_t> folder_ok;  // per entry; empty without path patterns
  const CPart* driver = nullptr;   // literal every match contains, for the arena scan
  // The pattern the driver belongs to, when the driver alone is that whole
  // pattern (one unanchored part): an entry the scan found holds it.
  const CPattern* driver_whole = nullptr;
  // Case-sensitive plans: the driver literal lower-cased, searched in the
  // match arena to find candidates, which are then matched on their
  // case-kept form.
  std::optional<Finder> lowered_driver;
  const Budget* budget = nullptr;
  // Units a byte costs: against the name words (and, for a case-kept
  // form, its making), and against the path words, for the files that
  // test them on their own names and for the folders' paths.
  uint64_t name_weight = 0;
  uint64_t path_weight = 0;
  mutable std::atomic<uint64_t> spent{0};
  mutable std::atomic<bool> cut{false};

  size_t size() const { return ents.size(); }

  void charge(uint64_t units) const { spent.fetch_add(units, std::memory_order_relaxed); }

  // Checked between blocks of entries; once true, stays true for the pass.
  bool out_of_work() const {
    if (!budget) return false;
    if (cut.load(std::memory_order_relaxed)) return true;
    if (spent.load(std::memory_order_relaxed) <= budget->units) return false;
    cut.store(true, std::memory_order_relaxed);
    return true;
  }

  index::Seg seg(uint32_t i) const { return owned ? owned->path_seg(i) : view->path_seg(i); }

  bool path_words_hold(std::string_view subject) const {
    for (const CPattern& cp : paths)
      if (!match_pattern(subject, cp)) return false;
    return !whole_word || all_parts_word_bounded(subject, paths);
  }

  bool path_pass(const Entry& e) const {
    if (folder_ok.empty()) return true;
    const uint32_t p = e.parent;
    const bool parent_ok = p < ents.size() && folder_ok[p];
    // A folder is selected by the folder that holds it, never by its own
    // path: so a root never is.
    if (e.flags & kFolder) return parent_ok;
    if (parent_ok) return true;
    if (!in_range(match, e.match_off, e.match_len)) return false;
    return path_words_hold(match.substr(e.match_off, e.match_len));
  }

  bool names_hold(std::string_view form, const CPattern* known = nullptr) const {
    for (const CPattern& cp : names)
      if (&cp != known && !match_pattern(form, cp)) return false;
    return !whole_word || names.empty() || all_parts_word_bounded(form, names);
  }

  // The case-kept name form: the display name when it is already NFC
  // (nearly always; ASCII certainly), else its NFC form in `scratch`.
  std::string_view case_form(const Entry& e, std::string& scratch) const {
    if (!in_range(display, e.display_off, e.display_len)) return {};
    std::string_view d = display.substr(e.display_off, e.display_len);
    if (all_ascii(d)) return d;
    if (util::is_valid_utf8(d)) {
      UErrorCode status = U_ZERO_ERROR;
      if (nfc && nfc->isNormalizedUTF8(icu::StringPiece(d.data(), static_cast<int32_t>(d.size())), status) &&
          U_SUCCESS(status))
        return d;
      scratch = entry::normalize_for_match_case_sensitive(d);
    } else {
      scratch = entry::normalize_for_match_case_sensitive(util::to_lossy_utf8(d));
    }
    return scratch;
  }
};

// A row as one number that orders as cmp_rows does (smaller first), for the
// bound the pieces share. Exact for names shorter than 2^30 bytes; a row
// with a longer name is never published as a bound.
constexpr uint64_t kNoBound = UINT64_MAX;
constexpr size_t kBoundLenLimit = size_t{1} << 30;

inline uint64_t bound_key(const Row& r) {
  return (uint64_t{3} - r.score) << 62 | static_cast<uint64_t>(r.name_len) << 32 | r.id;
}

inline Row bound_row(uint64_t k) {
  return Row{static_cast<size_t>((k >> 32) & (kBoundLenLimit - 1)), static_cast<uint32_t>(k),
             static_cast<uint8_t>(3 - (k >> 62))};
}

// The worst row that some piece holds among `keep` rows of its own: a row
// that does not come before it has `keep` better rows somewhere and cannot
// be among the best `keep`, whichever piece meets it.
struct SharedBound {
  std::atomic<uint64_t> key{kNoBound};

  void offer(const Row& r) {
    if (r.name_len >= kBoundLenLimit || r.score < 1 || r.score > 3) return;
    const uint64_t k = bound_key(r);
    uint64_t cur = key.load(std::memory_order_relaxed);
    while (k < cur && !key.compare_exchange_weak(cur, k, std::memory_order_relaxed)) {
    }
  }
};

struct RowSink {
  const Job* job;
  size_t keep;
  SharedBound* shared = nullptr;
  std::vector<Row> rows;
  uint64_t count = 0;
  bool full = false;  // holds `keep` rows and `worst` is the last of them
  Row worst;

  void add(uint32_t id, std::string_view form) {
    ++count;
    if (keep == 0) return;
    // The lowest score with which this row could still enter: scores are
    // only worked out as far as they matter.
    uint8_t at_least = 1;
    const Row* bound = full ? &worst : nullptr;
    Row theirs;
    if (shared) {
      const uint64_t k = shared->key.load(std::memory_order_relaxed);
      if (k != kNoBound) {
        theirs = bound_row(k);
        if (!bound || cmp_rows(theirs, *bound)) bound = &theirs;
      }
    }
    const size_t len = form.size();
    if (bound) {
      const bool ahead_at_equal_score = len < bound->name_len || (len == bound->name_len && id < bound->id);
      at_least = static_cast<uint8_t>(bound->score + (ahead_at_equal_score ? 0 : 1));
      if (at_least > 3) return;
    }
    const uint8_t score = score_of(form, job->names, at_least);
    if (score == 0) return;
    rows.push_back(Row{len, id, score});
    if (keep != kNoLimit && rows.size() >= keep + std::max<size_t>(keep, 1024)) prune();
  }

  void prune() {
    if (keep == kNoLimit || rows.size() <= keep) return;
    std::nth_element(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(keep), rows.end(), cmp_rows);
    rows.resize(keep);
    worst = *std::max_element(rows.begin(), rows.end(), cmp_rows);
    full = true;
    if (shared) shared->offer(worst);
  }
};

struct IdSink {
  std::vector<uint32_t> ids;
  uint64_t count = 0;
  void add(uint32_t id, std::string_view) {
    ++count;
    ids.push_back(id);
  }
};

// `driver_known`: the form is the one the driver literal was found in.
template <typename Sink>
inline void consider(const Job& job, uint32_t i, const Entry& e, std::string_view form, Sink& out,
                     bool driver_known) {
  if (!job.names_hold(form, driver_known ? job.driver_whole : nullptr)) return;
  if (!job.path_pass(e)) return;
  out.add(i, form);
}

// Every entry of [b, e) on its own.
template <bool kCase, typename Sink>
void scan_entries(const Job& job, size_t b, size_t end, Sink& out) {
  std::string scratch;
  const Entry* ents = job.ents.data();
  const bool paths_first = job.names.empty();
  for (size_t i = b; i < end; ++i) {
    const Entry& e = ents[i];
    if (e.flags & kRemoved) continue;
    if (paths_first && !job.path_pass(e)) continue;
    std::string_view form;
    if constexpr (kCase) {
      form = job.case_form(e, scratch);
    } else {
      if (!in_range(job.match, e.match_off, e.match_len)) continue;
      form = job.match.substr(e.match_off, e.match_len);
    }
    if (!job.names_hold(form)) continue;
    if (!paths_first && !job.path_pass(e)) continue;
    out.add(static_cast<uint32_t>(i), form);
  }
}

// One scan of the chunk's stretch of the match arena for the driver
// literal, mapping each occurrence back to the entry whose name holds it
// whole. Names lie in the arena in entry order, each after the one before
// (appends only; removed names keep their bytes, so there may be gaps):
// walking the entries alongside the occurrences costs one comparison per
// entry, and the finder runs only where the literal is. An occurrence that
// runs across the end of a name belongs to no entry. A table that is not
// in that order (only a damaged file could hold one) is checked entry by
// entry from where the order breaks.
// One scan of the chunk's stretch of the match arena for the driver
// literal, mapping each occurrence back to the entry whose name holds it
// whole. Names lie in the arena in entry order, each after the one before
// (appends only; removed names keep their bytes, so there may be gaps):
// walking the entries alongside the occurrences costs one comparison per
// entry, and the finder runs only where the literal is. An occurrence that
// runs across the end of a name belongs to no entry. A table that is not
// in that order (only a damaged file could hold one) is checked entry by
// entry from where the order breaks.
template <bool kCase, typename Sink>
void scan_arena(const Job& job, size_t b, size_t end, Sink& out) {
  const Entry* ents = job.ents.data();
  const Finder& finder = kCase ? *job.lowered_driver : *job.driver->finder;
  std::string scratch;
  const size_t m = finder.size();
  const uint64_t lo = ents[b].match_off;
  const uint64_t hi = static_cast<uint64_t>(ents[end - 1].match_off) + ents[end - 1].match_len;
  if (hi > job.match.size() || lo > hi) return scan_entries<kCase>(job, b, end, out);
  const std::string_view hay = job.match.substr(0, hi);
  uint64_t prev_end = lo;
  size_t hit = finder.find(hay, lo);
  size_t i = b;
  for (;;) {
    // Names that end before the occurrence does cannot hold it, nor any
    // other: there is none between where the finder started and `hit`. So
    // the walk up to the next candidate only checks the order.
    const uint64_t stop = hit == Finder::npos ? UINT64_MAX : static_cast<uint64_t>(hit) + m;
    for (; i < end; ++i) {
      const uint64_t off = ents[i].match_off;
      const uint64_t e_end = off + ents[i].match_len;
      if (off < prev_end || e_end > hi) return scan_entries<kCase>(job, i, end, out);
      prev_end = e_end;
      if (e_end >= stop) break;
    }
    if (i >= end) return;
    const Entry& e = ents[i];
    const uint64_t off = e.match_off;
    const uint64_t e_end = off + e.match_len;
    if (hit < off) {
      // The occurrence ran across the end of a name: look again from here.
      hit = finder.find(hay, off);
      if (hit == Finder::npos || hit + m > e_end) {
        ++i;
        continue;
      }
    }
    if (!(e.flags & kRemoved)) {
      if constexpr (kCase)
        consider(job, static_cast<uint32_t>(i), e, job.case_form(e, scratch), out, false);
      else
        consider(job, static_cast<uint32_t>(i), e, job.match.substr(off, e.match_len), out, true);
    }
    hit = finder.find(hay, e_end);
    ++i;
  }
}

// Entries a worker scans between two looks at the budget.
constexpr size_t kBudgetBlock = 4096;

template <typename Sink>
void run_block(const Job& job, size_t b, size_t e, Sink& out);

// The most a block's entries can cost: every byte of their match names
// (which lie in entry order, so the stretch of the arena from the first to
// the last) put to every word, and each entry's own share.
uint64_t block_units(const Job& job, size_t b, size_t e) {
  const uint64_t n = e - b;
  const uint64_t lo = job.ents[b].match_off;
  const uint64_t hi = static_cast<uint64_t>(job.ents[e - 1].match_off) + job.ents[e - 1].match_len;
  const uint64_t bytes = hi > lo ? std::min<uint64_t>(hi - lo, job.match.size()) : 0;
  return n + (bytes + kUnitsPerEntry * n) * (job.name_weight + job.path_weight);
}

template <typename Sink>
void run_chunk(const Job& job, size_t b, size_t e, Sink& out) {
  for (size_t at = b; at < e; at += kBudgetBlock) {
    if (at != b && job.out_of_work()) return;
    const size_t end = std::min(e, at + kBudgetBlock);
    run_block(job, at, end, out);
    job.charge(block_units(job, at, end));
  }
}

template <typename Sink>
void run_block(const Job& job, size_t b, size_t e, Sink& out) {
  if (b >= e) return;
  if (job.case_sensitive) {
    if (job.lowered_driver)
      scan_arena<true>(job, b, e, out);
    else
      scan_entries<true>(job, b, e, out);
  } else if (job.driver) {
    scan_arena<false>(job, b, e, out);
  } else {
    scan_entries<false>(job, b, e, out);
  }
}

struct Chunks {
  size_t n, count, size;
  explicit Chunks(size_t entries) : n(entries) {
    // Enough pieces for the pool to balance uneven ones, few enough that
    // each worker's kept rows stay cheap to merge.
    const size_t by_size = std::max<size_t>(1, entries / 16384);
    count = std::min<size_t>(by_size, std::max<size_t>(1, util::pool::threads()) * 4);
    size = (entries + count - 1) / std::max<size_t>(count, 1);
  }
  size_t begin(size_t c) const { return std::min(n, c * size); }
  size_t end(size_t c) const { return std::min(n, (c + 1) * size); }
};

// The longest literal of a name pattern: every match holds it, and the
// longer it is the fewer places it occurs by chance.
const CPart* pick_driver(const std::vector<CPattern>& names) {
  const CPart* best = nullptr;
  for (const CPattern& cp : names)
    for (const CPart& part : cp.parts)
      if (part.finder && (!best || part.bytes.size() > best->bytes.size())) best = &part;
  return best;
}

void build_job(Job& job, const index::IndexView& view, const QueryPlan& plan, const Budget* budget) {
  job.view = &view;
  job.budget = budget;
  job.ents = view.entries();
  job.match = view.match_arena();
  job.display = view.display_arena();
  job.pool = view.path_pool();
  job.owned = dynamic_cast<const index::Index*>(&view);
  job.names = prepare(plan.name_patterns);
  job.paths = prepare(plan.path_patterns);
  job.case_sensitive = plan.case_sensitive;
  job.whole_word = plan.whole_word;
  // With "whole:" every literal part is looked for once more.
  const uint64_t again = job.whole_word ? 2 : 1;
  for (const CPattern& cp : job.names) job.name_weight += again * cp.cost;
  for (const CPattern& cp : job.paths) job.path_weight += again * cp.cost;
  if (job.case_sensitive) ++job.name_weight;
  job.driver = pick_driver(job.names);
  for (const CPattern& cp : job.names)
    if (job.driver && cp.parts.size() == 1 && &cp.parts[0] == job.driver && !cp.anchored_start && !cp.anchored_end)
      job.driver_whole = &cp;
  if (job.case_sensitive) {
    UErrorCode status = U_ZERO_ERROR;
    job.nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) job.nfc = nullptr;
    // A stored match name is the lower case of the case-kept form, and
    // lower-casing maps each character on its own except the capital
    // sigma, which looks at its neighbours. So a case-kept form that holds
    // the literal has a match name that holds the literal lower-cased,
    // unless the literal has a capital sigma.
    if (job.driver && job.driver->bytes.find("\xCE\xA3") == std::string::npos) {
      const std::string lowered = entry::normalize_for_match(job.driver->bytes);
      if (!lowered.empty()) job.lowered_driver.emplace(lowered);
    }
  }
}

void folder_pass(Job& job, const Chunks& chunks) {
  if (job.paths.empty()) return;
  job.folder_ok.assign(job.size(), 0);
  util::pool::parallel_for(chunks.count, 1, [&](size_t cb, size_t ce) {
    for (size_t c = cb; c < ce; ++c) {
      for (size_t at = chunks.begin(c); at < chunks.end(c); at += kBudgetBlock) {
        if (at != chunks.begin(c) && job.out_of_work()) return;
        const size_t end = std::min(chunks.end(c), at + kBudgetBlock);
        uint64_t bytes = 0;
        for (size_t i = at; i < end; ++i) {
          const Entry& e = job.ents[i];
          if ((e.flags & (kFolder | kRemoved)) != kFolder) continue;
          const index::Seg sg = job.seg(static_cast<uint32_t>(i));
          if (!in_range(job.pool, sg.off, sg.len)) continue;
          bytes += sg.len + kUnitsPerEntry;
          job.folder_ok[i] = job.path_words_hold(job.pool.substr(sg.off, sg.len));
        }
        job.charge(end - at + bytes * job.path_weight);
      }
    }
  });
}

}  // namespace

double to_ms(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  const auto secs = duration_cast<seconds>(d);
  const auto nanos = duration_cast<nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

Execution execute(const index::IndexView& view, const QueryPlan& plan, size_t limit, const Budget* budget) {
  const auto start = std::chrono::steady_clock::now();
  Job job;
  build_job(job, view, plan, budget);
  const Chunks chunks(job.size());
  folder_pass(job, chunks);
  if (job.cut.load()) {
    Execution ex;
    ex.cut = true;
    ex.work = job.spent.load();
    ex.elapsed_ms = to_ms(std::chrono::steady_clock::now() - start);
    return ex;
  }

  SharedBound bound;
  std::vector<RowSink> sinks(chunks.count, RowSink{&job, limit, &bound, {}, 0, false, {}});
  util::pool::parallel_for(chunks.count, 1, [&](size_t cb, size_t ce) {
    for (size_t c = cb; c < ce; ++c) {
      run_chunk(job, chunks.begin(c), chunks.end(c), sinks[c]);
      // Each piece orders its own best rows, in parallel, so that joining
      // them is a merge that stops after `limit` rows.
      sinks[c].prune();
      std::sort(sinks[c].rows.begin(), sinks[c].rows.end(), cmp_rows);
    }
  });

  uint64_t total = 0;
  size_t kept = 0;
  for (const RowSink& s : sinks) {
    total += s.count;
    kept += s.rows.size();
  }
  Execution ex;
  const size_t take = std::min(limit, kept);
  ex.ids.reserve(take);
  // Heads of the pieces' sorted lists; the best head goes next.
  struct Head {
    size_t sink, pos;
  };
  auto later = [&](const Head& a, const Head& b) { return cmp_rows(sinks[b.sink].rows[b.pos], sinks[a.sink].rows[a.pos]); };
  std::vector<Head> heap;
  for (size_t c = 0; c < sinks.size(); ++c)
    if (!sinks[c].rows.empty()) heap.push_back({c, 0});
  std::make_heap(heap.begin(), heap.end(), later);
  while (ex.ids.size() < take) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Head& h = heap.back();
    ex.ids.push_back(sinks[h.sink].rows[h.pos].id);
    if (++h.pos < sinks[h.sink].rows.size())
      std::push_heap(heap.begin(), heap.end(), later);
    else
      heap.pop_back();
  }
  ex.total = static_cast<uint32_t>(total);
  ex.cut = job.cut.load();
  ex.work = job.spent.load();
  ex.elapsed_ms = to_ms(std::chrono::steady_clock::now() - start);
  return ex;
}

namespace detail {

std::vector<uint32_t> matching_ids(const index::IndexView& view, const QueryPlan& plan, const Budget* budget,
                                   bool* cut, uint64_t* work) {
  Job job;
  build_job(job, view, plan, budget);
  const Chunks chunks(job.size());
  folder_pass(job, chunks);
  if (work) *work = job.spent.load();
  if (job.cut.load()) {
    if (cut) *cut = true;
    return {};
  }
  std::vector<IdSink> sinks(chunks.count);
  util::pool::parallel_for(chunks.count, 1, [&](size_t cb, size_t ce) {
    for (size_t c = cb; c < ce; ++c) run_chunk(job, chunks.begin(c), chunks.end(c), sinks[c]);
  });
  size_t total = 0;
  for (const IdSink& s : sinks) total += s.ids.size();
  std::vector<uint32_t> ids;
  ids.reserve(total);
  for (const IdSink& s : sinks) ids.insert(ids.end(), s.ids.begin(), s.ids.end());
  if (cut) *cut = job.cut.load();
  if (work) *work = job.spent.load();
  return ids;
}

}  // namespace detail

}  // namespace engine::query
