// "index.bin" as a damaged disk or a hostile user may leave it. Whatever the
// loader accepts must be safe through every accessor of the mapped view,
// through the full paths, through materialising (within memory linear in
// the file) and through compaction of the owned copy, and searchable.
#include <unistd.h>

#include <string>

#include "engine/index/index.h"
#include "engine/persist/persist.h"
#include "engine/query/query.h"
#include "harness.h"

namespace {

size_t touch(const engine::index::IndexView& v) {
  size_t sum = 0;
  const auto n = static_cast<uint32_t>(v.entries().size());
  for (uint32_t i = 0; i < n; ++i) {
    sum += v.match_name(i).size() + v.display_name(i).size() + v.dir_path(i).size();
    // Full paths walk parent chains: a few are enough to find a bad walk.
    if (i < 64 || i + 64 > n) sum += v.full_path_dyn(i).size();
  }
  return sum;
}

void search(const engine::index::IndexView& v) {
  for (const char* text : {"a", "*.txt", "path:a b", "case: A*b?", "whole: x"}) {
    auto plan = engine::query::parse(text);
    if (!plan) continue;
    auto ex = engine::query::execute(v, *plan, 10);
    TVL_FUZZ_CHECK(ex.ids.size() <= 10 && ex.ids.size() <= ex.total);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = fuzz_memfd("index.bin", data, size);
  auto view = engine::persist::load_mmap("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!view) return 0;
  const engine::persist::SharedView& v = **view;
  volatile size_t sink = touch(v);
  search(v);
  uint32_t dropped = 0;
  engine::index::Index owned = v.materialize({}, &dropped);
  TVL_FUZZ_CHECK(owned.size() == v.size());
  TVL_FUZZ_CHECK(owned.path_pool().size() <= engine::persist::kPathBytesPerFileByte * size);
  sink = sink + touch(owned);
  search(owned);
  owned.compact();
  TVL_FUZZ_CHECK(owned.removed() == 0);
  sink = sink + touch(owned);
  (void)sink;
  return 0;
}
