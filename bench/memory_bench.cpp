// Where the daemon's resident memory goes, per indexed entry: the heap each
// long-lived part holds after a crawl (index tables and arenas, the folder
// map, a watch table of every folder), after a load of "index.bin", and
// after two more crawls replace the index. Heap figures are malloc's bytes
// in use (mallinfo2), which is what stays resident; RSS is shown beside them.
//
//   memory_bench TREE [WORK]      WORK defaults to /tmp/tvl-memory-bench
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/measure.h"
#include "daemon/folder_map.h"
#include "daemon/state.h"
#include "engine/fsevents/inotify_translate.h"
#include "engine/persist/persist.h"
#include "engine/scanner/scanner.h"
#include "util/fs.h"
#include "util/memory.h"
#include "util/pool.h"

namespace {

using tovalo::daemon::EngineState;

size_t heap_in_use() {
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

double rss_bytes() { return static_cast<double>(util::memory::resident_bytes()); }

struct Line {
  std::string what;
  double bytes;
};

void print(const std::vector<Line>& lines, double entries) {
  for (const Line& l : lines)
    fmt::print("  {:<44} {:>9.1f} MiB {:>7.1f} B/entry\n", l.what, l.bytes / 1048576.0, l.bytes / entries);
}

void index_parts(const engine::index::Index& idx, std::vector<Line>& out) {
  for (const auto& [name, bytes] : idx.memory_parts()) out.push_back({"  index: " + name, double(bytes)});
}

// Crawls into a fresh owned index and puts it in the holder with its map,
// as a full rescan does.
void crawl_into(EngineState& state) {
  auto scan = engine::scanner::scan_roots(state.roots, {}, util::pool::available_processors());
  if (!scan) {
    fmt::print(stderr, "crawl failed: {}\n", scan.error().to_string());
    std::exit(1);
  }
  std::unique_lock lock(state.index_mu);
  state.index = std::make_unique<engine::index::Index>(std::move(scan->index));
  state.index_complete = true;
  tovalo::daemon::rebuild_dir_map_locked(state, state.index);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: memory_bench TREE [WORK]\n");
    return 2;
  }
  util::memory::use_few_arenas();  // as the daemon sets its allocator up
  util::memory::map_big_blocks();
  const std::string tree = argv[1];
  const std::string work = argc > 2 ? argv[2] : "/tmp/tvl-memory-bench";
  (void)util::fs::create_dirs(work, 0700);
  const std::string file = work + "/index.bin";

  auto state = std::make_shared<EngineState>();
  state->roots = {tree};
  const size_t base = heap_in_use();
  const double rss0 = rss_bytes();

  auto report = [&](const char* stage) {
    util::memory::return_free_memory();
    const size_t heap = heap_in_use() - base;
    std::vector<Line> lines;
    std::shared_lock lock(state->index_mu);
    const auto* idx = tovalo::daemon::owned_of(state->index);
    const double entries = idx ? idx->size() : 1;
    size_t idx_bytes = 0, map_bytes = 0;
    if (idx) {
      idx_bytes = idx->memory_bytes();
      lines.push_back({"index (tables and arenas)", double(idx_bytes)});
      index_parts(*idx, lines);
    }
    {
      std::lock_guard mlock(state->dir_map_mu);
      map_bytes = state->dir_map.memory_bytes();
      lines.push_back({fmt::format("folder map ({} keys)", state->dir_map.size()), double(map_bytes)});
    }
    lines.push_back({"rest of the heap (slack, small objects)", double(heap) - double(idx_bytes + map_bytes)});
    lines.push_back({"heap in use", double(heap)});
    lines.push_back({"process RSS growth", rss_bytes() - rss0});
    fmt::print("{} ({:.0f} entries):\n", stage, entries);
    print(lines, entries);
    std::fflush(stdout);
  };

  crawl_into(*state);
  report("after a crawl");

  // What the event layer keeps per watched folder, for comparison.
  {
    std::vector<std::string> folders;
    {
      std::shared_lock lock(state->index_mu);
      const auto* idx = tovalo::daemon::owned_of(state->index);
      for (uint32_t i = 0; i < idx->size(); ++i)
        if (idx->entries()[i].is_dir()) folders.push_back(idx->full_path(i));
    }
    util::memory::return_free_memory();
    const size_t before = heap_in_use();
    {
      engine::fsevents::inotify::WatchTable table;
      int wd = 1;
      // In the crawl's order, parents first, as the daemon places them.
      for (const auto& f : folders) {
        table.add(wd, f, wd == 1);
        ++wd;
      }
      util::memory::return_free_memory();
      const double n = static_cast<double>(folders.size());
      size_t path_bytes = 0;
      for (const auto& f : folders) path_bytes += f.size();
      fmt::print("  (a watch table of {} folders with paths of ~{:.0f} bytes: {:.1f} B per folder)\n", folders.size(),
                 folders.empty() ? 0.0 : double(path_bytes) / n, double(heap_in_use() - before) / n);
    }
  }

  {
    std::shared_lock lock(state->index_mu);
    if (auto st = engine::persist::write_atomic(*tovalo::daemon::owned_of(state->index), {}, file); !st) {
      fmt::print(stderr, "write failed: {}\n", st.error().to_string());
      return 1;
    }
  }
  {
    std::unique_lock lock(state->index_mu);
    state->index = tovalo::daemon::Building{};
    std::lock_guard mlock(state->dir_map_mu);
    state->dir_map = {};
  }
  {
    auto view = engine::persist::load_mmap(file);
    if (!view) {
      fmt::print(stderr, "load failed: {}\n", view.error().to_string());
      return 1;
    }
    auto owned = std::make_unique<engine::index::Index>((*view)->materialize());
    std::unique_lock lock(state->index_mu);
    state->index = std::move(owned);
    state->index_complete = true;
    tovalo::daemon::rebuild_dir_map_locked(*state, state->index);
  }
  report("after a load of index.bin");

  crawl_into(*state);
  crawl_into(*state);
  report("after two more crawls");
  ::unlink(file.c_str());
  return 0;
}
