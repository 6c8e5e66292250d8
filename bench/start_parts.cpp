// The parts of a start on one tree, each timed alone, alternated: the crawl
// (every folder listed, on every processor), the same crawl placing a watch
// on each folder right before it lists it (what every start does), and the
// watches alone, placed in parallel by path on a list of the folders made
// beforehand (the floor of any start that follows the tree: no start can
// watch every folder faster, whatever it knows from index.bin).
//
//   start_parts --tree DIR [--runs N]
//
// The watches count against the limit of the user the program runs as (see
// the README's performance part for a tree of a million entries).
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/measure.h"
#include "daemon/cold_start.h"
#include "engine/fsevents/fsevents.h"
#include "engine/fsevents/inotify_translate.h"
#include "engine/scanner/scanner.h"
#include "util/fs.h"
#include "util/folder_reader.h"
#include "util/paths.h"
#include "util/pool.h"

namespace {

using bench::Clock;
using bench::ms_since;
namespace sc = engine::scanner;


double crawl_ms(const std::string& root, bool watch, size_t* records) {
  const std::vector<std::string> roots{root};
  const auto t0 = Clock::now();
  std::optional<engine::fsevents::CrawlStarted> stream;
  if (watch) {
    auto s = engine::fsevents::start_stream_for_crawl(roots, engine::fsevents::kFSEventStreamCreateFlagFileEvents, 0.1);
    if (!s) {
      fmt::print(stderr, "Error: {}\n", s.error().to_string());
      std::exit(1);
    }
    stream = std::move(*s);
  }
  std::optional<tovalo::daemon::WatchAsCrawled> hook;
  if (stream) hook.emplace(*stream->placer);
  sc::Collected c = sc::collect_records(roots, {}, util::pool::available_processors(), util::fs::disk(),
                                        hook ? &*hook : nullptr);
  const double ms = ms_since(t0);
  *records = c.records.size();
  return ms;
}

// Every folder below `root`, listed once before any timing.
std::vector<std::string> folders_of(const std::string& root) {
  std::vector<std::string> out{root};
  util::fs::ListBuffer buf;
  for (size_t at = 0; at < out.size(); ++at) {
    auto dir = util::fs::disk().open(util::fs::kNoFolder, out[at], util::fs::Follow::No);
    if (!dir) continue;
    const std::string parent = out[at];
    (void)util::fs::list(util::fs::disk(), dir->get(), buf, [&](const util::fs::FolderItem& it) {
      if (it.type == DT_DIR) out.push_back(util::paths::join(parent, it.name));
      return true;
    });
  }
  return out;
}

double watches_ms(const std::vector<std::string>& folders, size_t* placed) {
  const auto t0 = Clock::now();
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) std::exit(1);
  std::atomic<size_t> ok{0};
  const uint32_t mask = engine::fsevents::inotify::watch_mask() | IN_DONT_FOLLOW;
  util::pool::parallel_for(folders.size(), 256, [&](size_t from, size_t to) {
    size_t mine = 0;
    for (size_t i = from; i < to; ++i) mine += ::inotify_add_watch(fd, folders[i].c_str(), mask) >= 0;
    ok.fetch_add(mine);
  });
  const double ms = ms_since(t0);
  ::close(fd);
  *placed = ok.load();
  return ms;
}

std::string spread(std::vector<double> v) {
  const double lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
  return fmt::format("{:.0f} ({:.0f}–{:.0f})", bench::median(std::move(v)), lo, hi);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--tree") tree = argv[i + 1];
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--instances") engine::fsevents::inotify::set_crawl_instances_for_tests(std::atoi(argv[i + 1]));
  }
  if (tree.empty()) {
    fmt::print(stderr, "usage: start_parts --tree DIR [--runs N]\n");
    return 2;
  }
  tree = util::fs::canonical_or_self(tree);
  const std::vector<std::string> folders = folders_of(tree);
  size_t records = 0, placed = 0;
  (void)crawl_ms(tree, false, &records);  // warm the caches
  std::vector<double> crawl, watched, floor;
  for (int r = 0; r < runs; ++r) {
    crawl.push_back(crawl_ms(tree, false, &records));
    watched.push_back(crawl_ms(tree, true, &records));
    floor.push_back(watches_ms(folders, &placed));
  }
  fmt::print("{} records, {} folders, {} watched by the floor's pass; {} threads\n", records, folders.size(), placed,
             util::pool::available_processors());
  fmt::print("| part | ms: median of {} (min–max) |\n|---|---|\n", runs);
  fmt::print("| crawl | {} |\n", spread(crawl));
  fmt::print("| crawl placing the watches | {} |\n", spread(watched));
  fmt::print("| the watches alone, in parallel by path | {} |\n", spread(floor));
  return 0;
}
