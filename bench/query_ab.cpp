// Two daemon executables (A, B) side by side on one tree: each runs on its
// own temporary HOME, and queries alternate between them (A B A B ...), so
// a change of load on the machine hits both alike. Per query and side:
//   - round trip: one client library call (connect, request, the daemon's
//     whole answer, decoding), no process start;
//   - beyond matching: the round trip minus the daemon's own matching time
//     ("elapsed_ms"): metadata, rows, encoding, the socket and the decode;
//   - the daemon's own figures for matching and for reading the metadata;
//   - the whole `BIN query TEXT` command, wall and processor time (relevance
//     order only: the command line has no sort option).
// Both sides' answers are compared (the total, the sort echo and what decides
// each hit's place): a difference is reported, since a faster answer must be
// the same answer.
//
//   query_ab --tree DIR --a BIN --b BIN [--runs N] [--queries x,md,src]
//            [--sorts relevance,size]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/client.h"
#include "common/daemon_proc.h"
#include "common/measure.h"
#include "testing/temp_dir.h"
#include "util/fs.h"

namespace {

using bench::Clock;
using bench::median;
using bench::ms_since;

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    if (comma > at) out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

struct Side {
  std::string name, bin;
  std::unique_ptr<tvltest::TempDir> home;
  client::DaemonPaths paths;
  pid_t pid = -1;
};

void make_home(Side& s) {
  s.home = std::make_unique<tvltest::TempDir>("qab");
  s.paths = client::DaemonPaths::from_home(s.home->path());
  (void)util::fs::create_dirs(s.paths.data_dir, 0700);
  std::ofstream(s.paths.config_file()) << "excluded = []\nauto_index_volumes = false\nvolumes_excluded = []\n";
}

// Starts the daemon and waits until it answers queries from its own index.
bool start(Side& s, const std::string& tree) {
  s.pid = bench::spawn_daemon(s.bin, s.home->path(), tree);
  if (s.pid < 0) return false;
  client::CallOptions quick;
  quick.connect_timeout = std::chrono::milliseconds(200);
  const auto t0 = Clock::now();
  while (ms_since(t0) < 600'000) {
    auto st = client::status(s.paths, quick);
    if (st && *st && !(*st)->offline && (*st)->state == "ready") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void stop(Side& s) {
  if (s.pid < 0) return;
  (void)client::stop(s.paths);
  int st = 0;
  for (int i = 0; i < 200 && ::waitpid(s.pid, &st, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (::waitpid(s.pid, &st, WNOHANG) == 0) {
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, &st, 0);
  }
}

struct Command {
  double wall_ms = 0, cpu_ms = 0;
};

// `bin query text` with its output to the null device (the command line
// always asks for the relevance order).
Command run_command(const Side& s, const std::string& text) {
  std::vector<std::string> args{s.bin, "query", text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + s.home->path(), "LANG=C.UTF-8"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Command c;
  pid_t pid = -1;
  const auto t0 = Clock::now();
  if (posix_spawn(&pid, s.bin.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
    int st = 0;
    rusage ru{};
    ::wait4(pid, &st, 0, &ru);
    c.wall_ms = ms_since(t0);
    c.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  }
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

struct Samples {
  std::vector<double> trip, beyond, match, stat, wall, cpu;
};

}  // namespace

int main(int argc, char** argv) {
  std::string tree = "/tmp/tvl-sbs-tree-1000000", bin_a, bin_b;
  std::string queries = "x,md,src", sorts = "relevance";
  unsigned runs = 31;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--tree") tree = v;
    else if (k == "--a") bin_a = v;
    else if (k == "--b") bin_b = v;
    else if (k == "--runs") runs = static_cast<unsigned>(std::max(1, std::atoi(v.c_str())));
    else if (k == "--queries") queries = v;
    else if (k == "--sorts") sorts = v;
    else {
      fmt::print(stderr, "unknown option {}\n", k);
      return 2;
    }
  }
  if (bin_a.empty() || bin_b.empty()) {
    fmt::print(stderr, "usage: query_ab --tree DIR --a BIN --b BIN [--runs N] [--queries x,md] [--sorts relevance,size]\n");
    return 2;
  }
  Side sides[2];
  sides[0].name = "A";
  sides[0].bin = bin_a;
  sides[1].name = "B";
  sides[1].bin = bin_b;
  for (Side& s : sides) make_home(s);
  for (Side& s : sides)
    if (!start(s, tree)) {
      fmt::print(stderr, "daemon {} did not get ready\n", s.bin);
      for (Side& t : sides) stop(t);
      return 1;
    }

  double load[3] = {};
  if (std::ifstream in("/proc/loadavg"); in) in >> load[0] >> load[1] >> load[2];
  fmt::print("A = {}\nB = {}\ntree {}, {} runs per side, medians in ms, load average at start {:.1f}\n\n", bin_a,
             bin_b, tree, runs, load[0]);
  fmt::print("| query | sort | side | round trip | beyond matching | matching | metadata | command wall | command CPU |\n");
  fmt::print("|---|---|---|---|---|---|---|---|---|\n");
  int differ = 0;
  for (const std::string& sort : split(sorts)) {
    for (const std::string& q : split(queries)) {
      std::optional<std::string> sort_word;
      if (sort != "relevance") sort_word = sort;
      // The answers must agree before their speed means anything. The first
      // ones after a start may run into the time budget on a loaded machine.
      std::expected<client::QueryOutcome, client::QueryError> first_a, first_b;
      for (int tries = 0; tries < 5; ++tries) {
        first_a = client::query(sides[0].paths, q, 1000, sort_word, false);
        first_b = client::query(sides[1].paths, q, 1000, sort_word, false);
        if (first_a && first_b) break;
      }
      if (!first_a || !first_b) {
        fmt::print(stderr, "query {:?} failed: {}\n", q, (first_a ? first_b : first_a).error().message);
        ++differ;
        continue;
      }
      // Entry numbers break ties, and each daemon numbers entries in the
      // order its crawl met them, so only what decides the order is compared:
      // the total, the number of hits and each hit's sort value.
      auto key_of = [&](const protocol::HitEntry& h) -> std::string {
        if (sort == "name") return h.name;
        if (sort == "path") return h.path;
        if (sort == "size") return h.size ? std::to_string(*h.size) : "-";
        if (sort == "mtime") return h.mtime ? std::to_string(*h.mtime) : "-";
        return std::to_string(h.name.size());
      };
      size_t at = 0;
      while (at < first_a->entries.size() && at < first_b->entries.size() &&
             key_of(first_a->entries[at]) == key_of(first_b->entries[at]))
        ++at;
      if (first_a->total != first_b->total || first_a->entries.size() != first_b->entries.size() ||
          at != first_a->entries.size() || first_a->sort_echo != first_b->sort_echo) {
        fmt::print(stderr, "query {:?} sort {}: the answers differ (totals {} and {}, {} and {} hits, from hit {})\n",
                   q, sort, first_a->total, first_b->total, first_a->entries.size(), first_b->entries.size(), at);
        ++differ;
      }
      Samples s[2];
      for (unsigned i = 0; i < runs; ++i) {
        for (int k = 0; k < 2; ++k) {
          const int side = (i % 2) ? 1 - k : k;  // A B, B A, ...: neither always goes first
          const auto t0 = Clock::now();
          auto r = client::query(sides[side].paths, q, 1000, sort_word, false);
          const double trip = ms_since(t0);
          if (!r) continue;
          s[side].trip.push_back(trip);
          s[side].beyond.push_back(trip - r->elapsed_ms);
          s[side].match.push_back(r->elapsed_ms);
          s[side].stat.push_back(r->stat_ms);
        }
        for (int k = 0; k < 2 && sort == "relevance"; ++k) {
          const int side = (i % 2) ? 1 - k : k;
          Command c = run_command(sides[side], q);
          s[side].wall.push_back(c.wall_ms);
          s[side].cpu.push_back(c.cpu_ms);
        }
      }
      for (int k = 0; k < 2; ++k) {
        const Samples& x = s[k];
        if (x.trip.empty()) continue;
        const std::string wall = x.wall.empty() ? "" : fmt::format("{:.2f}", median(x.wall));
        const std::string cpu = x.cpu.empty() ? "" : fmt::format("{:.2f}", median(x.cpu));
        fmt::print("| {} | {} | {} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {} | {} |\n", q, sort, sides[k].name,
                   median(x.trip), median(x.beyond), median(x.match), median(x.stat), wall, cpu);
      }
    }
  }
  for (Side& s : sides) stop(s);
  return differ ? 1 : 0;
}
