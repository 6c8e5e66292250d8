// The real daemon on a generated tree: time from `tovalo start` to the first
// answered query and to "ready" (first build, then a start from index.bin),
// and round trips of status and of a 1000-hit query through the socket with
// 1 and 16 concurrent clients.
//
//   daemon_bench [entries]      default 500000; the tree is kept in /tmp
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/daemon_proc.h"
#include "common/measure.h"
#include "client/client.h"
#include "common/tree_gen.h"
#include "util/fs.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

using bench::ms_since;

struct StartTimes {
  double first_query_ms = -1;
  double first_ready_ms = -1;
  // "ready" again after the event stream's replay ("reconciling") ended.
  double settled_ms = -1;
  uint64_t entries = 0;
};

// Polls until a query is answered by the daemon (not "warming", not from
// index.bin), and until the state is "ready" after the replay of the event
// stream ("reconciling") has ended.
StartTimes time_start(const client::DaemonPaths& paths, const std::string& home, const std::string& roots,
                      pid_t* pid) {
  StartTimes t;
  client::CallOptions quick;
  quick.connect_timeout = std::chrono::milliseconds(200);
  bool seen_reconciling = false;
  const auto t0 = Clock::now();
  *pid = bench::spawn_daemon(TOVALO_BIN, home, roots);
  while (ms_since(t0) < 600'000) {
    if (t.first_query_ms < 0) {
      auto q = client::query(paths, "report", 10, std::nullopt, false, quick);
      if (q && !q->offline_built_at) t.first_query_ms = ms_since(t0);
    }
    auto s = client::status(paths, quick);
    if (s && *s && !(*s)->offline) {
      const std::string& state = (*s)->state;
      if (state == "reconciling") seen_reconciling = true;
      if (state == "ready") {
        if (t.first_ready_ms < 0) t.first_ready_ms = ms_since(t0);
        t.entries = (*s)->entry_count;
        if (seen_reconciling && t.first_query_ms >= 0) {
          t.settled_ms = ms_since(t0);
          break;
        }
        // A replay so short that no poll saw it: give up waiting for it.
        if (ms_since(t0) - t.first_ready_ms > 30'000) break;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return t;
}

template <typename F>
void round_trips(const char* what, unsigned clients, unsigned per_client, F&& call) {
  std::vector<std::vector<double>> lat(clients);
  std::vector<std::thread> threads;
  for (unsigned c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      for (unsigned i = 0; i < per_client; ++i) {
        auto t0 = Clock::now();
        call();
        lat[c].push_back(ms_since(t0));
      }
    });
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
  fmt::print("bench=daemon op=round_trip call={} clients={} calls={} p50_ms={:.3f} p99_ms={:.3f}\n", what, clients,
             all.size(), pct(0.50), pct(0.99));
}

void stop_and_reap(const client::DaemonPaths& paths, pid_t pid) {
  (void)client::stop(paths);
  int st = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &st, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, WNOHANG);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500'000;
  const std::string tree = entries == 500'000 ? "/tmp/tvl-bench-tree" : fmt::format("/tmp/tvl-bench-tree-{}", entries);
  if (auto r = bench::ensure_tree(tree, entries); !r) {
    fmt::print(stderr, "Error: {}\n", r.error());
    return 1;
  }
  tvltest::TempDir home("dbench");
  auto paths = client::DaemonPaths::from_home(home.path());
  // Index the whole generated tree: the default exclusions would drop its
  // node_modules and .git folders.
  if (!util::fs::create_dirs(paths.data_dir, 0700)) return 1;
  std::ofstream(paths.config_file()) << "excluded = []\nauto_index_volumes = false\nvolumes_excluded = []\n";

  pid_t pid = -1;
  StartTimes build = time_start(paths, home.path(), tree, &pid);
  fmt::print("bench=daemon op=first_build entries={} first_query_ms={:.1f} first_ready_ms={:.1f} settled_ms={:.1f}\n",
             build.entries, build.first_query_ms, build.first_ready_ms, build.settled_ms);

  round_trips("status", 1, 300, [&] { (void)client::status(paths); });
  round_trips("status", 16, 50, [&] { (void)client::status(paths); });
  // "e" matches far more than 1000 names, so every answer carries 1000 hits
  // with their sizes and times.
  round_trips("query_1000_hits", 1, 100, [&] { (void)client::query(paths, "e", 1000, std::nullopt, false); });
  round_trips("query_1000_hits", 16, 20, [&] { (void)client::query(paths, "e", 1000, std::nullopt, false); });

  stop_and_reap(paths, pid);
  StartTimes load = time_start(paths, home.path(), tree, &pid);
  fmt::print("bench=daemon op=start_from_index_bin entries={} first_query_ms={:.1f} ready_ms={:.1f}\n",
             load.entries, load.first_query_ms, load.settled_ms);
  stop_and_reap(paths, pid);
  return 0;
}
