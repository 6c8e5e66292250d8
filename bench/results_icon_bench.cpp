// A row icon that is already textured: the lookup the palette and the
// result window make for every visible row of every frame. It must not
// allocate and should take about a microsecond.
//
//   results_icon_bench [--benchmark_* options]
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/icons/icon_cache.h"

namespace {
std::atomic<size_t> g_allocs{0};
}  // namespace

// The replacements stay out of line: inlined where the compiler sees both
// ends, malloc() released by operator delete, or operator new's pointer by
// free(), reads to GCC as a mismatched pair.
[[gnu::noinline]] void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace tovalo_app::ui;

void BM_IconCacheHit(benchmark::State& state) {
  auto ctx = std::make_shared<tovalo_app::ui::host::Context>();
  icons::IconCache cache(ctx);
  std::vector<protocol::HitEntry> rows;
  const char* names[] = {"report.pdf", "photo.JPG", "notes.txt", "src", "Makefile", "song.mp3", "a.tar.gz"};
  for (int i = 0; i < 20; ++i) {
    std::string n = names[i % 7];
    rows.push_back({n, "/home/u/d" + std::to_string(i) + "/" + n, std::nullopt, std::nullopt, i % 7 == 3});
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    cache.begin_frame(*ctx);
    for (auto& r : rows) cache.icon(*ctx, r);
    if (cache.pending() == 0 || std::chrono::steady_clock::now() > until) break;
    std::this_thread::yield();
  }
  size_t i = 0, before = g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.icon(*ctx, rows[i]));
    i = (i + 1) % rows.size();
  }
  state.counters["allocs_per_hit"] =
      benchmark::Counter(double(g_allocs.load() - before) / double(state.iterations()));
  state.counters["textured_types"] = double(cache.type_texture_count());
}
BENCHMARK(BM_IconCacheHit);

}  // namespace

BENCHMARK_MAIN();
