// A click on a column title until the re-sorted rows are in the result
// window's state: the 60 ms debounce, the query thread's round trip to the
// real daemon (search, sort, metadata, then the status call it makes with
// every answer) and the intake in the next frame. The rows are drawn in
// that frame, so this is the click-to-screen time less one frame.
//
//   results_sort_bench [entries] [clicks]     default 100000 entries, 12 clicks
//       The tree is generated under /tmp/tvl-sbs-tree-<entries> and kept
//       for the next run; the daemon runs on a temporary HOME.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/ui/results/results.h"
#include "client/client.h"
#include "common/daemon_proc.h"
#include "common/measure.h"
#include "common/tree_gen.h"

int main(int argc, char** argv) {
  using namespace tovalo_app::ui;
  using namespace std::chrono_literals;
  size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  int clicks = argc > 2 ? std::atoi(argv[2]) : 12;
  std::string root = fmt::format("/tmp/tvl-sbs-tree-{}", entries);
  if (auto made = bench::ensure_tree(root, entries); !made) {
    fmt::print(stderr, "tree: {}\n", made.error().to_string());
    return 1;
  }
  char tmpl[] = "/tmp/tvl-sortbench-XXXXXX";
  std::string home = mkdtemp(tmpl);
  auto paths = client::DaemonPaths::from_home(home);
  pid_t daemon = bench::spawn_daemon(TOVALO_BIN, home, root);
  auto ready = [&] {
    auto st = client::status(paths);
    return st && *st && (*st)->state == "ready";
  };
  for (int i = 0; i < 1200 && !ready(); ++i) std::this_thread::sleep_for(100ms);
  if (!ready()) {
    fmt::print(stderr, "the daemon did not become ready\n");
    kill(daemon, SIGTERM);
    return 1;
  }
  auto ctx = std::make_shared<host::Context>();
  results::ResultsState s(ctx, paths.data_dir);
  s.status_fetcher = [] {};
  // Waits for the answer of the query now under way; false on a time-out.
  auto settle = [&] {
    auto until = std::chrono::steady_clock::now() + 30s;
    bool dispatched = false;
    while (std::chrono::steady_clock::now() < until) {
      s.tick(results::Clock::now());
      if (s.in_flight) dispatched = true;
      if (dispatched && !s.in_flight) return true;
      std::this_thread::sleep_for(200us);
    }
    return false;
  };
  s.query = "a";
  s.on_edit(results::Clock::now());
  if (!settle()) return 1;
  // The daemon persists and reconciles after its first build; the clicks
  // wait until that has settled, as a user's would on a running daemon.
  for (int i = 0; i < 600; ++i) {
    auto st = client::status(paths);
    if (st && *st && (*st)->state == "ready" && i > 20) break;
    std::this_thread::sleep_for(100ms);
  }
  const results::SortKey keys[] = {results::SortKey::Name, results::SortKey::Size, results::SortKey::Mtime,
                                   results::SortKey::Path};
  std::vector<double> ms;
  for (int i = 0; i < clicks; ++i) {
    auto t0 = bench::Clock::now();
    s.header_click(keys[i % 4], results::Clock::now());
    if (!settle()) return 1;
    ms.push_back(bench::ms_since(t0));
  }
  // The two calls of one query thread, alone.
  std::vector<double> q_ms, st_ms;
  for (int i = 0; i < 5; ++i) {
    auto t0 = bench::Clock::now();
    (void)client::query(paths, "a", 1000, std::string("name"), false);
    q_ms.push_back(bench::ms_since(t0));
    t0 = bench::Clock::now();
    (void)client::status(paths);
    st_ms.push_back(bench::ms_since(t0));
  }
  client::stop(paths);
  waitpid(daemon, nullptr, 0);
  std::filesystem::remove_all(home);
  fmt::print("results_sort_bench: {} header clicks on \"a\" ({} matches, {} rows) over {} entries\n", clicks, s.total,
             s.hits.size(), entries);
  fmt::print("  each click:");
  for (double v : ms) fmt::print(" {:.0f}", v);
  fmt::print(" ms\n");
  fmt::print("  click to re-sorted rows: median {:.1f} ms (60 ms of it the debounce; target under 100 ms)\n",
             bench::median(ms));
  fmt::print("  of which the search alone: median {:.1f} ms, the status call: median {:.1f} ms\n", bench::median(q_ms),
             bench::median(st_ms));
  return 0;
}
