// How the daemon follows changes on a large generated tree:
//   - time from a file's creation to the first query that finds it;
//   - a burst of changed folders (one new file in each, as a branch switch
//     leaves them) applied while 8 clients keep querying, with the longest
//     query wait during the burst;
//   - the change loop's CPU use while one folder changes every 30 ms;
//   - compaction of an index of that size with a quarter of it removed
//     (in-process, with the folder-map rebuild that follows it).
//
//   change_loop_bench [entries] [burst_folders]   defaults: 1000000 5000
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/daemon_proc.h"
#include "common/measure.h"
#include "client/client.h"
#include "common/tree_gen.h"
#include "daemon/folder_map.h"
#include "daemon/state.h"
#include "testing/temp_dir.h"
#include "util/fs.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using bench::ms_since;
using bench::wait_ready;

double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

uint64_t live_total(const client::DaemonPaths& paths, const std::string& text) {
  auto r = client::query(paths, text, 1, std::nullopt, false);
  return r && !r->offline_built_at ? r->total : 0;
}

// CPU time (user + system), in seconds, from a /proc stat file of a process
// or of one of its threads.
double cpu_seconds_in(const fs::path& stat) {
  std::ifstream in(stat);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) {
      st = std::stod(field);
      break;
    }
  }
  return (ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpu_seconds(pid_t pid) { return cpu_seconds_in(fmt::format("/proc/{}/stat", pid)); }

// CPU seconds of each thread of a process, by thread name.
std::vector<std::pair<std::string, double>> thread_cpu(pid_t pid) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    const double cpu = cpu_seconds_in(t.path() / "stat");
    if (cpu < 0) continue;
    out.emplace_back(name + "/" + t.path().filename().string(), cpu);
  }
  return out;
}

void touch(const std::string& p) { std::ofstream(p) << ""; }

void creation_to_query(const client::DaemonPaths& paths, const std::string& folder, size_t entries) {
  std::vector<double> lat;
  for (int i = 0; i < 100; ++i) {
    std::string name = fmt::format("zqfresh{}x", i);
    const auto t0 = Clock::now();
    touch(folder + "/" + name);
    while (live_total(paths, name) != 1) {
      if (ms_since(t0) > 10'000) break;
    }
    lat.push_back(ms_since(t0));
  }
  fmt::print("bench=change_loop op=create_to_query entries={} samples={} p50_ms={:.1f} p99_ms={:.1f} max_ms={:.1f}\n",
             entries, lat.size(), pct(lat, 0.5), pct(lat, 0.99), pct(lat, 1.0));
}

void burst(const client::DaemonPaths& paths, const std::string& tree, size_t entries, size_t folders) {
  std::vector<std::string> dirs;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path().string());
    if (dirs.size() >= folders) break;
  }
  std::atomic<bool> go{true};
  std::vector<std::vector<double>> waits(8);
  auto client_loop = [&](size_t c) {
    while (go) {
      const auto t0 = Clock::now();
      (void)client::query(paths, "report", 100, std::nullopt, false);
      waits[c].push_back(ms_since(t0));
    }
  };
  // The clients' times without a writer, to tell the writer's share apart.
  std::vector<std::thread> ts;
  for (size_t c = 0; c < 8; ++c) ts.emplace_back(client_loop, c);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  go = false;
  for (auto& t : ts) t.join();
  std::vector<double> quiet;
  for (auto& w : waits) quiet.insert(quiet.end(), w.begin(), w.end()), w.clear();

  go = true;
  ts.clear();
  for (size_t c = 0; c < 8; ++c) ts.emplace_back(client_loop, c);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < dirs.size(); ++i) touch(fmt::format("{}/zqburst{}y", dirs[i], i));
  const double written_ms = ms_since(t0);
  while (live_total(paths, "zqburst") < dirs.size() && ms_since(t0) < 120'000)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double applied_ms = ms_since(t0);
  go = false;
  for (auto& t : ts) t.join();
  std::vector<double> busy;
  for (auto& w : waits) busy.insert(busy.end(), w.begin(), w.end());
  fmt::print(
      "bench=change_loop op=burst entries={} folders={} write_ms={:.1f} applied_ms={:.1f} "
      "quiet_query_p50_ms={:.2f} quiet_query_max_ms={:.2f} burst_query_p50_ms={:.2f} burst_query_p99_ms={:.2f} "
      "burst_query_max_ms={:.2f} queries={}\n",
      entries, dirs.size(), written_ms, applied_ms, pct(quiet, 0.5), pct(quiet, 1.0), pct(busy, 0.5),
      pct(busy, 0.99), pct(busy, 1.0), busy.size());
}

// Over 31 s, so that the window holds the one persist the age rule makes.
void steady_churn(pid_t pid, const std::string& folder) {
  const double c0 = cpu_seconds(pid);
  const auto threads0 = thread_cpu(pid);
  const auto t0 = Clock::now();
  int i = 0;
  while (ms_since(t0) < 31'000) {
    std::string p = fmt::format("{}/zqchurn{}", folder, i % 4);
    if ((i / 4) % 2 == 0)
      touch(p);
    else
      ::unlink(p.c_str());
    ++i;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds(pid) - c0;
  fmt::print("bench=change_loop op=churn_30ms seconds={:.1f} changes={} daemon_cpu_s={:.3f} cpu_pct_of_core={:.2f}\n",
             secs, i, cpu, 100.0 * cpu / secs);
  // The threads that used any: the change loop, the event stream's thread.
  for (const auto& [name, after] : thread_cpu(pid)) {
    double before = 0;
    for (const auto& [n0, c] : threads0)
      if (n0 == name) before = c;
    if (after - before >= 0.01)
      fmt::print("bench=change_loop op=churn_30ms thread={} cpu_s={:.3f} cpu_pct_of_core={:.2f}\n", name,
                 after - before, 100.0 * (after - before) / secs);
  }
}

void compaction(const std::string& tree, size_t entries) {
  auto nodes = bench::generate_tree(entries);
  tovalo::daemon::EngineState state;
  state.roots = {tree};
  state.index = std::make_unique<engine::index::Index>(bench::index_from_tree(tree, nodes));
  auto& idx = *std::get<tovalo::daemon::OwnedIndex>(state.index);
  // A quarter of the files, spread over the tree.
  std::vector<uint32_t> doomed;
  for (uint32_t i = 1; i < idx.size(); ++i)
    if (!idx.entries()[i].is_dir() && i % 4 == 0) doomed.push_back(i);
  idx.remove_many(doomed);
  const uint32_t before = idx.size();
  // As the change loop does it: the copy and its folder map while searches
  // may still read, then the swap under the write lock.
  const auto t0 = Clock::now();
  engine::index::Index fresh = idx.compacted();
  const double compact_ms = ms_since(t0);
  const auto t1 = Clock::now();
  engine::scanner::DirMap map = tovalo::daemon::build_dir_map(state, fresh);
  const double map_ms = ms_since(t1);
  const auto t2 = Clock::now();
  {
    std::unique_lock lock(state.index_mu);
    std::swap(idx, fresh);
    std::lock_guard mlock(state.dir_map_mu);
    state.dir_map = std::move(map);
    state.dir_map.bind(&idx);
  }
  const double swap_ms = ms_since(t2);
  fmt::print(
      "bench=change_loop op=compaction entries_before={} entries_after={} compact_copy_ms={:.1f} "
      "map_rebuild_ms={:.1f} write_lock_ms={:.3f}\n",
      before, idx.size(), compact_ms, map_ms, swap_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const size_t folders = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5'000;
  const std::string tree = entries == 500'000 ? "/tmp/tvl-bench-tree" : fmt::format("/tmp/tvl-bench-tree-{}", entries);
  if (auto r = bench::ensure_tree(tree, entries); !r) {
    fmt::print(stderr, "Error: {}\n", r.error());
    return 1;
  }
  compaction(tree, entries);

  tvltest::TempDir home("clbench");
  auto paths = client::DaemonPaths::from_home(home.path());
  if (!util::fs::create_dirs(paths.data_dir, 0700)) return 1;
  std::ofstream(paths.config_file()) << "excluded = []\nauto_index_volumes = false\nvolumes_excluded = []\n";
  // The changes go into a scratch folder inside the tree, removed at the end.
  const std::string scratch = tree + "/zq-scratch";
  fs::remove_all(scratch);
  fs::create_directories(scratch + "/hot");
  // After a first build "ready" comes before the replay of the crawl's
  // window; started again from index.bin, "ready" means that replay is over
  // and the loop follows live changes only.
  pid_t pid = bench::spawn_daemon(TOVALO_BIN, home.path(), tree);
  if (pid < 0 || !wait_ready(paths)) {
    fmt::print(stderr, "Error: the daemon did not become ready\n");
    return 1;
  }
  (void)client::stop(paths);
  for (int i = 0; i < 400 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pid = bench::spawn_daemon(TOVALO_BIN, home.path(), tree);
  if (pid < 0 || !wait_ready(paths)) {
    fmt::print(stderr, "Error: the daemon did not become ready from index.bin\n");
    return 1;
  }
  creation_to_query(paths, scratch, entries);
  steady_churn(pid, scratch + "/hot");
  burst(paths, tree, entries, folders);

  (void)client::stop(paths);
  int st = 0;
  for (int i = 0; i < 400 && ::waitpid(pid, &st, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, WNOHANG);
  // The burst's files and the scratch folder go, so the tree stays reusable.
  std::vector<fs::path> made;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename().string().rfind("zqburst", 0) == 0) made.push_back(it->path());
  for (const auto& p : made) fs::remove(p);
  fs::remove_all(scratch);
  return 0;
}
