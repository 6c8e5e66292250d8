// Index file speed on a 1,000,000-entry index: writing (build, write,
// flush, rename), loading (map and validate) and materialising. Load is the
// cold-start and offline-search path; its target is 20 ms.
//
// Usage: persist_bench [entries] [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/measure.h"
#include "common/tree_gen.h"
#include "engine/persist/persist.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::median;
using bench::ms_since;

}  // namespace

int main(int argc, char** argv) {
  const size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;

  char tmpl[] = "/tmp/tvl-persist-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string target = dir + "/index.bin";

  auto t0 = Clock::now();
  auto nodes = bench::generate_tree(entries - 1);
  engine::index::Index idx = bench::index_from_tree("/home/ann", nodes);
  nodes.clear();
  nodes.shrink_to_fit();
  // Some tombstones, as a live daemon's index has between compactions.
  std::vector<uint32_t> doomed;
  for (uint32_t i = 1000; i < idx.size(); i += 997) doomed.push_back(i);
  idx.remove_many(doomed);
  fmt::print("index: {} entries ({} removed), built in {:.0f} ms\n", idx.size(), idx.removed(), ms_since(t0));

  const engine::persist::IndexMeta meta{{"/home/ann"}, {"~/Library", "node_modules"}, 1700000000, 42};
  std::vector<double> write_ms, load_ms, materialize_ms;
  for (int r = 0; r < runs; ++r) {
    t0 = Clock::now();
    auto s = engine::persist::write_atomic(idx, meta, target);
    write_ms.push_back(ms_since(t0));
    if (!s) {
      fmt::print(stderr, "write_atomic: {}\n", s.error());
      return 1;
    }
  }
  const auto file_size = std::filesystem::file_size(target);

  size_t check = 0;
  for (int r = 0; r < runs; ++r) {
    t0 = Clock::now();
    auto v = engine::persist::load_mmap(target);
    load_ms.push_back(ms_since(t0));
    if (!v) {
      fmt::print(stderr, "load_mmap: {}\n", v.error());
      return 1;
    }
    check += (*v)->size();
  }
  auto view = engine::persist::load_mmap(target);
  for (int r = 0; r < std::max(1, runs / 3); ++r) {
    t0 = Clock::now();
    engine::index::Index owned = (*view)->materialize();
    materialize_ms.push_back(ms_since(t0));
    check += owned.live();
  }

  fmt::print("file size:   {} bytes ({:.1f} MiB)\n", file_size, static_cast<double>(file_size) / (1 << 20));
  fmt::print("write_atomic: median {:.2f} ms over {} runs (min {:.2f})\n", median(write_ms), write_ms.size(),
             *std::min_element(write_ms.begin(), write_ms.end()));
  // The first load of a process is the one cold start and the offline
  // path pay: its scratch memory is fresh.
  fmt::print("load_mmap:    median {:.2f} ms over {} runs (min {:.2f}, first {:.2f}), target 20 ms\n",
             median(load_ms), load_ms.size(), *std::min_element(load_ms.begin(), load_ms.end()), load_ms.front());
  fmt::print("materialize:  median {:.2f} ms over {} runs\n", median(materialize_ms), materialize_ms.size());
  fmt::print("(check {})\n", check);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
