// Clicks on the column titles, and a keystroke, until the new rows are in the
// result window's state and drawn in its next frame: the 60 ms debounce, the
// query thread's round trip to the real daemon (search, sort, metadata, then
// the status call it makes with every answer), the intake, and the frame's
// own drawing (ImGui's layout and draw lists, real fonts, no GL). Beside each
// order, the engine's own time (matching plus metadata reading, as it
// reports them) and what is left once the pause and that are taken off: the
// window's share of the wait.
//
//   results_sort_bench [entries] [clicks] [query]   default 100000 entries, 12 clicks, "a"
//       The tree is generated under /tmp/tvl-sbs-tree-<entries> and kept
//       for the next run; the daemon runs on a temporary HOME. 210000
//       entries and "e" give about 40,000 matches.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/ui/host/headless.h"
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
  std::string text = argc > 3 ? argv[3] : "a";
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
  // The window as the application draws it, with the real fonts.
  host::Headless h(1080, 627, true);
  results::ResultsState s(h.ctx_ptr(), paths.data_dir);
  s.status_fetcher = [] {};
  s.opaque = true;
  // The drawing alone: the headless atlas grows for new characters after
  // the frame, at once, where the application's grows on a thread of its own.
  double frame_cpu = 0;
  bench::Clock::time_point drawn;
  auto frame = [&] {
    h.frame([&](host::Frame& f) {
      double t0 = bench::thread_cpu_ms();
      s.draw(h.ctx(), f);
      frame_cpu = bench::thread_cpu_ms() - t0;
      drawn = bench::Clock::now();
    });
  };
  // Waits for the answer of the query now under way and draws the frame
  // that takes it in; false on a time-out.
  auto settle = [&] {
    auto until = std::chrono::steady_clock::now() + 30s;
    bool dispatched = false;
    while (std::chrono::steady_clock::now() < until) {
      s.tick(results::Clock::now());
      if (s.in_flight) dispatched = true;
      if (dispatched && !s.in_flight) {
        frame();
        return true;
      }
      std::this_thread::sleep_for(200us);
    }
    return false;
  };
  auto t_type = bench::Clock::now();
  s.query = text;
  s.on_edit(results::Clock::now());
  if (!settle()) return 1;
  double typed_ms = std::chrono::duration<double, std::milli>(drawn - t_type).count(), typed_engine = s.elapsed_ms + s.stat_ms;
  // The daemon persists and reconciles after its first build; the clicks
  // wait until that has settled, as a user's would on a running daemon.
  for (int i = 0; i < 600; ++i) {
    auto st = client::status(paths);
    if (st && *st && st.value()->state == "ready" && i > 20) break;
    std::this_thread::sleep_for(100ms);
  }
  for (int i = 0; i < 3; ++i) frame();
  const results::SortKey keys[] = {results::SortKey::Name, results::SortKey::Size, results::SortKey::Mtime,
                                   results::SortKey::Path};
  struct Order {
    std::vector<double> total, engine, beyond, frame;
  };
  std::map<std::string, Order> by_order;
  std::vector<double> all;
  for (int i = 0; i < clicks; ++i) {
    auto t0 = bench::Clock::now();
    // Each title three times: its first order, the other one, relevance.
    s.header_click(keys[(i / 3) % 4], results::Clock::now());
    if (!settle()) return 1;
    double ms = std::chrono::duration<double, std::milli>(drawn - t0).count(), engine = s.elapsed_ms + s.stat_ms;
    all.push_back(ms);
    std::string name = s.sort_key == results::SortKey::Relevance ? "relevance"
                                                                   : std::string(engine::query::to_string(s.sort_key));
    Order& o = by_order[name];
    o.total.push_back(ms);
    o.engine.push_back(engine);
    o.beyond.push_back(ms - 60 - engine);
    o.frame.push_back(frame_cpu);
  }
  client::stop(paths);
  waitpid(daemon, nullptr, 0);
  std::filesystem::remove_all(home);
  fmt::print("results_sort_bench: {} header clicks on \"{}\" ({} matches, {} rows) over {} entries\n", clicks, text,
             s.total, s.hits.size(), entries);
  fmt::print("  each click:");
  for (double v : all) fmt::print(" {:.0f}", v);
  fmt::print(" ms\n");
  fmt::print("  keystroke to rows drawn: {:.1f} ms (60 ms of it the debounce, {:.1f} ms the engine's)\n", typed_ms,
             typed_engine);
  fmt::print("  | order | clicks | click to rows drawn | engine's own | beyond the pause and the engine (target ≤ 50) | "
             "frame drawing CPU |\n  |---|---|---|---|---|---|\n");
  for (auto& [name, o] : by_order)
    fmt::print("  | {} | {} | {:.1f} ms | {:.1f} ms | {:.1f} ms | {:.2f} ms |\n", name, o.total.size(),
               bench::median(o.total), bench::median(o.engine), bench::median(o.beyond), bench::median(o.frame));
  return 0;
}
