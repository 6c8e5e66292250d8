// Creation to first answer while "index.bin" is being written, for one or
// more daemon executables (a before and an after) in alternating blocks on
// one tree, so that whatever else loads the machine falls on each alike.
//
// For each daemon, started from its own index.bin:
//   - quiet: a file is created and searched for until it is found, with no
//     write under way;
//   - during a write: 10,000 new (or, the next time, removed) files in one
//     folder make the change loop write index.bin; as soon as the write's
//     temporary file appears the probe file is created, and timed until a
//     search finds it;
//   - the daemon's resident memory just before each such burst and the most
//     it holds while the write's temporary file exists.
//
//   persist_overlap_bench [entries] [samples] [blocks] [tovalo ...]
//       defaults: 1000000 entries, 10 samples of each kind per block,
//       3 blocks, this build's tovalo. The tree is /tmp/tvl-sbs-tree-<entries>.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/client.h"
#include "common/daemon_proc.h"
#include "common/measure.h"
#include "common/tree_gen.h"
#include "testing/temp_dir.h"
#include "util/fs.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using bench::ms_since;
using bench::wait_ready;

constexpr int kBurst = 10'000;

double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Resident memory in MiB, from /proc/<pid>/status; -1 when unreadable.
double rss_mib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return -1;
}

// Whether a write of index.bin is under way: its temporary file is there.
bool writing(const std::string& data_dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(data_dir.c_str()), ::closedir);
  if (!d) return false;
  while (dirent* e = ::readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n.starts_with("index.bin.") && n.ends_with(".tmp")) return true;
  }
  return false;
}

uint64_t live_total(const client::DaemonPaths& paths, const std::string& text) {
  auto r = client::query(paths, text, 1, std::nullopt, false);
  return r && !r->offline_built_at ? r->total : 0;
}

// Milliseconds from the creation of `path` until a search finds its name.
double create_and_find(const client::DaemonPaths& paths, const std::string& folder, const std::string& name) {
  const auto t0 = Clock::now();
  std::ofstream(folder + "/" + name) << "";
  while (live_total(paths, name) != 1 && ms_since(t0) < 20'000) {
  }
  return ms_since(t0);
}

struct Side {
  std::string bin;
  std::unique_ptr<tvltest::TempDir> home;
  client::DaemonPaths paths;
  std::vector<double> quiet, during;
  std::vector<double> rss_before, rss_writing;
  int missed = 0;  // bursts whose write was not seen
};

void measure(Side& s, pid_t pid, const std::string& scratch, int samples, int& round) {
  const std::string burst = scratch + "/burst";
  fs::create_directories(burst);
  for (int i = 0; i < samples; ++i)
    s.quiet.push_back(create_and_find(s.paths, scratch, fmt::format("zqquiet{}r{}x", i, round)));
  // Once per block, before any burst: right after a write the writer may
  // still be letting its copy go.
  s.rss_before.push_back(rss_mib(pid));
  for (int i = 0; i < samples; ++i, ++round) {
    // The burst's changes reach the loop, which then writes.
    const bool add = fs::is_empty(burst);
    for (int k = 0; k < kBurst; ++k) {
      const std::string p = fmt::format("{}/zqb{}", burst, k);
      if (add)
        std::ofstream(p) << "";
      else
        ::unlink(p.c_str());
    }
    const auto t0 = Clock::now();
    while (!writing(s.paths.data_dir) && ms_since(t0) < 20'000) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!writing(s.paths.data_dir)) {
      ++s.missed;
      continue;
    }
    // Memory is sampled while the write lasts, the probe found meanwhile.
    double peak = rss_mib(pid);
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done.load()) {
        peak = std::max(peak, rss_mib(pid));
        if (!writing(s.paths.data_dir)) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    s.during.push_back(create_and_find(s.paths, scratch, fmt::format("zqwrite{}x", round)));
    // The write ends before the next burst starts.
    const auto t1 = Clock::now();
    while (writing(s.paths.data_dir) && ms_since(t1) < 20'000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done.store(true);
    sampler.join();
    s.rss_writing.push_back(peak);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const int blocks = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::vector<Side> sides;
  for (int i = 4; i < argc; ++i) sides.push_back(Side{argv[i], nullptr, {}, {}, {}, {}, {}, 0});
  if (sides.empty()) sides.push_back(Side{TOVALO_BIN, nullptr, {}, {}, {}, {}, {}, 0});

  const std::string tree = fmt::format("/tmp/tvl-sbs-tree-{}", entries);
  if (auto r = bench::ensure_tree(tree, entries); !r) {
    fmt::print(stderr, "Error: {}\n", r.error());
    return 1;
  }
  const std::string scratch = tree + "/zq-persist";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  fmt::print("bench=persist_overlap entries={} samples={} blocks={} loadavg_start=\"{}\"\n", entries, samples, blocks,
             loadavg());

  // Each daemon's first build, so that every block starts from index.bin.
  for (size_t i = 0; i < sides.size(); ++i) {
    Side& s = sides[i];
    s.home = std::make_unique<tvltest::TempDir>("povbench");
    s.paths = client::DaemonPaths::from_home(s.home->path());
    if (!util::fs::create_dirs(s.paths.data_dir, 0700)) return 1;
    std::ofstream(s.paths.config_file()) << "excluded = []\nauto_index_volumes = false\nvolumes_excluded = []\n";
    const pid_t pid = bench::spawn_daemon(s.bin, s.home->path(), tree);
    if (pid < 0 || !wait_ready(s.paths)) {
      fmt::print(stderr, "Error: {} did not become ready\n", s.bin);
      return 1;
    }
    bench::stop_daemon(s.paths, pid);
  }
  int round = 0;
  for (int b = 0; b < blocks; ++b) {
    for (Side& s : sides) {
      const pid_t pid = bench::spawn_daemon(s.bin, s.home->path(), tree);
      if (pid < 0 || !wait_ready(s.paths)) {
        fmt::print(stderr, "Error: {} did not become ready from index.bin\n", s.bin);
        return 1;
      }
      measure(s, pid, scratch, samples, round);
      bench::stop_daemon(s.paths, pid);
      fmt::print("  block {} {} done, loadavg \"{}\"\n", b, s.bin, loadavg());
    }
  }
  for (const Side& s : sides) {
    fmt::print("bench=persist_overlap daemon={} kind=quiet samples={} p50_ms={:.1f} p99_ms={:.1f} max_ms={:.1f}\n", s.bin,
               s.quiet.size(), pct(s.quiet, 0.5), pct(s.quiet, 0.99), pct(s.quiet, 1.0));
    fmt::print(
        "bench=persist_overlap daemon={} kind=during_write samples={} missed={} p50_ms={:.1f} p99_ms={:.1f} "
        "max_ms={:.1f}\n",
        s.bin, s.during.size(), s.missed, pct(s.during, 0.5), pct(s.during, 0.99), pct(s.during, 1.0));
    fmt::print(
        "bench=persist_overlap daemon={} rss_before_bursts_mib_p50={:.1f} rss_during_write_mib_max={:.1f} "
        "growth_pct={:.1f}\n",
        s.bin, pct(s.rss_before, 0.5), pct(s.rss_writing, 1.0),
        100.0 * (pct(s.rss_writing, 1.0) / std::max(1.0, pct(s.rss_before, 0.5)) - 1.0));
  }
  fmt::print("bench=persist_overlap loadavg_end=\"{}\"\n", loadavg());
  fs::remove_all(scratch);
  return 0;
}
