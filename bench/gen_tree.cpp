// gen_tree <root> [entries]: writes the benchmark tree to disk, or reuses
// the one a finished earlier run left there.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/tree_gen.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fmt::print(stderr, "用法: gen_tree <根目录> [条目数]\n");
    return 2;
  }
  size_t entries = 500'000;
  if (argc == 3) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(argv[2], &end, 10);
    if (!end || *end || v == 0) {
      fmt::print(stderr, "条目数无效: {}\n", argv[2]);
      return 2;
    }
    entries = v;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto wrote = bench::ensure_tree(argv[1], entries);
  if (!wrote) {
    fmt::print(stderr, "Error: {}\n", wrote.error());
    return 1;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("root={} entries={} written={} seconds={:.3f}\n", argv[1], entries, *wrote ? 1 : 0, secs);
  return 0;
}
