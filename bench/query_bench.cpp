// Query speed on a generated index of realistic names: the in-process time
// of `execute` (limit 1000) for the query shapes users type, on the owned
// index and on the mapped index file, with one worker and with all, and
// `execute_sorted` by name, path and size over about 100,000 matches.
//
// Targets with 8 workers at 1,000,000 names: a rare substring at most 2 ms,
// a common one at most 8 ms, every listed query at most 15 ms; the cost
// grows linearly with the entries.
//
// Usage: query_bench [entries,entries,...] [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/tree_gen.h"
#include "engine/persist/persist.h"
#include "engine/query/query.h"
#include "util/pool.h"

namespace {

using engine::index::IndexView;
using engine::query::execute;
using engine::query::parse;

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Stats {
  double p50, p99;
  uint32_t total;
};

Stats time_query(const IndexView& view, const std::string& text, int runs) {
  auto plan = parse(text);
  if (!plan) return {0, 0, 0};
  for (int i = 0; i < 3; ++i) (void)execute(view, *plan, 1000);
  std::vector<double> ms;
  uint32_t total = 0;
  for (int i = 0; i < runs; ++i) {
    auto ex = execute(view, *plan, 1000);
    ms.push_back(ex.elapsed_ms);
    total = ex.total;
  }
  return {pct(ms, 0.5), pct(ms, 0.99), total};
}

uint32_t count(const IndexView& view, const std::string& text) {
  auto plan = parse(text);
  return plan ? execute(view, *plan, 0).total : 0;
}

// A substring that occurs a handful of times: a piece of some name near the
// middle of the table.
std::string rare_needle(const IndexView& view) {
  const auto n = static_cast<uint32_t>(view.entries().size());
  for (uint32_t step = 0; step < 200; ++step) {
    const uint32_t e = static_cast<uint32_t>((static_cast<uint64_t>(n) * (37 + step * 7 % 50)) / 100);
    std::string_view name = view.match_name(e);
    if (name.size() < 10) continue;
    bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) continue;
    std::string cand(name.substr(name.size() / 2 - 4, 8));
    if (cand.find_first_of(" *?\t") != std::string::npos) continue;
    const uint32_t c = count(view, cand);
    if (c >= 1 && c <= 20) return cand;
  }
  return "qzxjvkw";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {1'000'000, 5'000'000};
  if (argc > 1) {
    sizes.clear();
    for (char* p = argv[1]; *p;) {
      char* end = nullptr;
      sizes.push_back(std::strtoull(p, &end, 10));
      p = *end ? end + 1 : end;
    }
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  const unsigned all = util::pool::available_processors();

  char tmpl[] = "/tmp/tvl-query-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    fmt::print(stderr, "无法创建临时目录\n");
    return 1;
  }
  const std::string dir = tmpl;

  for (size_t entries : sizes) {
    const auto nodes = bench::generate_tree(entries);
    const engine::index::Index owned = bench::index_from_tree("/home/bench", nodes);
    const std::string file = dir + "/index.bin";
    if (auto w = engine::persist::write_atomic(owned, {}, file); !w) {
      fmt::print(stderr, "Error: {}\n", w.error());
      return 1;
    }
    auto mapped = engine::persist::load_mmap(file);
    if (!mapped) {
      fmt::print(stderr, "Error: {}\n", mapped.error());
      return 1;
    }
    const std::string rare = rare_needle(owned);
    const std::vector<std::string> queries = {rare, "src", "a", "*.txt", "a?c", "path:src main", "case:README",
                                              "whole: report"};
    fmt::print("\n== {} entries (match arena {:.1f} MiB), {} runs, times in ms (execute's own clock) ==\n",
               owned.size(), owned.match_arena().size() / 1048576.0, runs);
    fmt::print("{:<18} {:>9} | {:>8} {:>8} | {:>8} {:>8} | {:>8} {:>8} | {:>8} {:>8}\n", "query", "total",
               "own1 p50", "p99", "map1 p50", "p99", fmt::format("own{} p50", all), "p99",
               fmt::format("map{} p50", all), "p99");
    for (const std::string& q : queries) {
      Stats s[4];
      int k = 0;
      for (unsigned threads : {1u, all}) {
        util::pool::set_threads(threads);
        const int r = threads == 1 ? std::max(20, runs / 5) : runs;
        s[k++] = time_query(owned, q, r);
        s[k++] = time_query(**mapped, q, r);
      }
      fmt::print("{:<18} {:>9} | {:>8.3f} {:>8.3f} | {:>8.3f} {:>8.3f} | {:>8.3f} {:>8.3f} | {:>8.3f} {:>8.3f}\n",
                 q == rare ? "rare \"" + q + "\"" : q, s[0].total, s[0].p50, s[0].p99, s[1].p50, s[1].p99, s[2].p50,
                 s[2].p99, s[3].p50, s[3].p99);
      if (s[0].total != s[1].total || s[0].total != s[2].total) fmt::print("  !! totals differ\n");
    }

    // Column orders over about 100,000 matches, stat values stored up front.
    util::pool::set_threads(all);
    std::string sorted_q;
    uint32_t best = 0;
    for (const char* cand : {"e", "a", "s", "src", ".txt", "o", "i", "t", "c", ".c", "r", "m", "test"}) {
      uint32_t c = count(owned, cand);
      if (!best || (c > 0 && std::abs(static_cast<double>(c) - 1e5) < std::abs(static_cast<double>(best) - 1e5))) {
        best = c;
        sorted_q = cand;
      }
    }
    std::vector<engine::query::StatPair> stored(owned.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      const uint64_t h = (i + 1) * 0x9E3779B97F4A7C15ull;
      if (h % 17) stored[i].first = (h >> 20) % 10'000'000;
      if (h % 13) stored[i].second = 1'600'000'000 + (h >> 30) % 100'000'000;
    }
    const engine::query::StatFn stat = [&](std::span<const uint32_t> ids) {
      std::vector<engine::query::StatPair> out;
      out.reserve(ids.size());
      for (uint32_t id : ids) out.push_back(stored[id]);
      return out;
    };
    auto plan = parse(sorted_q);
    fmt::print("execute_sorted \"{}\" ({} matches, limit 1000, {} workers):\n", sorted_q, best, all);
    for (auto key : {engine::query::SortKey::Name, engine::query::SortKey::Path, engine::query::SortKey::Size}) {
      for (const IndexView* view : {static_cast<const IndexView*>(&owned), static_cast<const IndexView*>(mapped->get())}) {
        std::vector<double> search, stat_ms;
        for (int i = 0; i < std::max(10, runs / 10); ++i) {
          auto r = engine::query::execute_sorted(*view, *plan, 1000, key, false, stat);
          search.push_back(r.search_ms);
          stat_ms.push_back(r.stat_ms);
        }
        fmt::print("  {:<5} {:<6} search p50 {:8.3f} p99 {:8.3f}   stat p50 {:7.3f}\n", key,
                   view == &owned ? "owned" : "mapped", pct(search, 0.5), pct(search, 0.99), pct(stat_ms, 0.5));
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
