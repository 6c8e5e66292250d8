// Crawl throughput over a generated tree on disk, and the index's resident
// memory per entry. One "key=value ..." line per figure.
//
//   crawl_bench [entries] [root] [apply]    defaults: 500000 /tmp/tvl-bench-tree
//
// With "apply", only the apply step: one crawl's records put into a fresh
// index and its bound folder map the way the daemon's first build does it
// (room for all, then slices), timed on their own several times.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/measure.h"
#include "common/tree_gen.h"
#include "engine/scanner/scanner.h"
#include "util/pool.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sc = engine::scanner;

using bench::median;
using bench::seconds_since;

struct Figures {
  double seconds;
  size_t entries;
};

Figures collect_once(const std::vector<std::string>& roots, unsigned threads) {
  auto t0 = Clock::now();
  sc::Collected c = sc::collect_records(roots, {}, threads);
  double s = seconds_since(t0);
  return {s, c.records.size()};
}

Figures collect_apply_once(const std::vector<std::string>& roots, unsigned threads) {
  auto t0 = Clock::now();
  engine::index::Index idx;
  sc::DirMap map;
  if (auto s = sc::seed_roots(idx, map, roots); !s) std::abort();
  sc::Collected c = sc::collect_records(roots, {}, threads);
  if (auto s = sc::apply_records(idx, map, c.records); !s) {
    fmt::print(stderr, "apply_records: {}\n", s.error());
    std::exit(1);
  }
  double s = seconds_since(t0);
  return {s, idx.size()};
}

Figures sequential_once(const std::vector<std::string>& roots) {
  auto t0 = Clock::now();
  auto scan = sc::scan_roots(roots, {}, 1);
  double s = seconds_since(t0);
  if (!scan) std::exit(1);
  return {s, scan->index.size()};
}

// The daemon applies a first build in slices of this many records.
constexpr size_t kApplySlice = 50'000;

Figures apply_once(const std::vector<std::string>& roots, const sc::Collected& c) {
  auto t0 = Clock::now();
  engine::index::Index idx;
  sc::DirMap map(&idx);
  if (auto s = sc::seed_roots(idx, map, roots); !s) std::abort();
  sc::Applier applier(idx, map, sc::reserve_for(idx, map, c.records));
  for (size_t at = 0; at < c.records.size(); at += kApplySlice) {
    auto part = std::span(c.records).subspan(at, std::min(kApplySlice, c.records.size() - at));
    if (auto s = applier.apply(part); !s) {
      fmt::print(stderr, "apply_records: {}\n", s.error());
      std::exit(1);
    }
  }
  double s = seconds_since(t0);
  return {s, idx.size()};
}

template <typename F>
void report(std::string_view what, unsigned threads, F&& once, int runs = 3) {
  std::vector<double> secs;
  size_t entries = 0;
  for (int i = 0; i < runs; ++i) {
    Figures f = once();
    secs.push_back(f.seconds);
    entries = f.entries;
  }
  double m = median(secs);
  fmt::print("bench=crawl op={} threads={} entries={} median_s={:.4f} min_s={:.4f} entries_per_s={:.0f}\n", what,
             threads, entries, m, *std::min_element(secs.begin(), secs.end()), static_cast<double>(entries) / m);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500'000;
  std::string root = argc > 2 ? argv[2] : "/tmp/tvl-bench-tree";
  if (entries == 0) {
    fmt::print(stderr, "用法: crawl_bench [条目数] [根目录]\n");
    return 2;
  }

  auto t0 = Clock::now();
  auto wrote = bench::ensure_tree(root, entries);
  if (!wrote) {
    fmt::print(stderr, "Error: {}\n", wrote.error());
    return 1;
  }
  fmt::print("bench=crawl op=tree root={} entries={} written={} seconds={:.2f}\n", root, entries, *wrote ? 1 : 0,
             seconds_since(t0));

  const std::vector<std::string> roots = {root};
  if (argc > 3 && std::string_view(argv[3]) == "apply") {
    const sc::Collected c = sc::collect_records(roots, {}, util::pool::available_processors());
    report("apply", util::pool::threads(), [&] { return apply_once(roots, c); }, 9);
    return 0;
  }
  collect_once(roots, util::pool::available_processors());  // warm the caches

  const unsigned all = util::pool::available_processors();
  std::vector<unsigned> counts = {1, 2};
  if (all > 2) counts.push_back(all);
  for (unsigned t : counts) report("collect", t, [&] { return collect_once(roots, t); });
  for (unsigned t : counts) report("collect_apply", t, [&] { return collect_apply_once(roots, t); });
  report("scan_sequential", 1, [&] { return sequential_once(roots); });

  {
    auto nodes = bench::generate_tree(999'999);
    engine::index::Index idx = bench::index_from_tree("/home/bench", nodes);
    nodes = {};
    idx.shrink_to_fit();
    fmt::print("bench=index_memory entries={} bytes={} bytes_per_entry={:.1f} target_max=72\n", idx.size(),
               idx.memory_bytes(), static_cast<double>(idx.memory_bytes()) / idx.size());
  }
  fmt::print("bench=process peak_rss_kib={}\n", bench::status_kib("VmHWM:"));
  return 0;
}
