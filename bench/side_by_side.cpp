// What a user times, side by side with peer tools on one generated tree:
// the first build against a fresh plocate database and a full fd listing,
// `tovalo query` against `plocate -l 1000`, the command line's own start
// against a static no-op, the first answer after a start from index.bin and
// the daemon's resident memory per entry. Each pair runs alternately
// (A B A B ...) so a change of load on the machine hits both sides alike.
//
//   side_by_side --tree DIR --work DIR --noop BIN [--runs N] [--rare NAME]
//
// bench/side_by_side.sh installs the peers, builds, writes the tree and
// runs this; the table goes to standard output as Markdown.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/client.h"
#include "common/daemon_proc.h"
#include "util/fs.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Options {
  std::string tree, work, noop, rare = "gitconfig";
  unsigned runs = 11;
};

struct Env {
  std::vector<std::string> vars;
  std::vector<char*> ptrs() {
    std::vector<char*> p;
    for (auto& v : vars) p.push_back(v.data());
    p.push_back(nullptr);
    return p;
  }
};

struct Timed {
  double wall_ms = 0;
  double cpu_ms = 0;
  int status = 0;
  std::string out;
};

// Runs argv to its end with standard error on /dev/null and standard output
// on /dev/null (or a file, when the output is wanted); wall time from the
// spawn to the reaping, processor time from the child's own accounting.
Timed run(const std::vector<std::string>& argv, Env env, bool keep_output = false, const std::string& cwd = {}) {
  std::vector<std::string> a = argv;
  std::vector<char*> av;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  auto ep = env.ptrs();
  std::string out_file = fmt::format("/tmp/tvl-sbs-out.{}", ::getpid());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (keep_output)
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  Timed t;
  pid_t pid = -1;
  auto t0 = Clock::now();
  if (posix_spawnp(&pid, a[0].c_str(), &fa, nullptr, av.data(), ep.data()) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    t.status = -1;
    return t;
  }
  posix_spawn_file_actions_destroy(&fa);
  rusage ru{};
  ::wait4(pid, &t.status, 0, &ru);
  t.wall_ms = ms_since(t0);
  t.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  if (keep_output) {
    std::ifstream in(out_file);
    t.out.assign(std::istreambuf_iterator<char>(in), {});
    ::unlink(out_file.c_str());
  }
  return t;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Bench {
  Options opt;
  std::string home;
  client::DaemonPaths paths;
  Env env;
  std::string db;

  Bench(Options o) : opt(std::move(o)), paths(client::DaemonPaths::from_home(opt.work + "/home")) {
    home = opt.work + "/home";
    db = opt.work + "/plocate.db";
    env.vars = {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + home, "TVL_ROOTS=" + opt.tree,
                "LANG=C.UTF-8"};
  }

  void prepare() {
    (void)util::fs::create_dirs(paths.data_dir, 0700);
    // Index the whole tree, as fd -u and updatedb (with no pruning) list it.
    std::ofstream(paths.config_file()) << "excluded = []\nauto_index_volumes = false\nvolumes_excluded = []\n";
  }

  pid_t spawn_daemon() { return bench::spawn_daemon(TOVALO_BIN, env.vars); }

  void stop(pid_t pid) { bench::stop_daemon(paths, pid); }

  static uint64_t rss_bytes(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
  }

  // The resident memory once the daemon has settled: "index.bin" written
  // (a first build is ready before that) and the figure steady for three
  // seconds, so that what the start does after "ready" (watches, the
  // replay, a write of "index.bin" with its buffer) is over.
  uint64_t settled_rss(pid_t pid) {
    auto t0 = Clock::now();
    struct stat st {};
    while (::stat(paths.index_file().c_str(), &st) != 0 && ms_since(t0) < 60'000)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t last = rss_bytes(pid);
    int steady = 0;
    while (steady < 6 && ms_since(t0) < 120'000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const uint64_t now = rss_bytes(pid);
      const uint64_t diff = now > last ? now - last : last - now;
      last = now;
      steady = diff < (256u << 10) ? steady + 1 : 0;
    }
    return last;
  }

  struct StartTimes {
    double first_ready_ms = -1, first_answer_ms = -1;
    uint64_t entries = 0;
  };

  // Polls from the spawn until the first "ready" (and, when asked, the first
  // query the daemon itself answers), then until the state settles: "ready"
  // after the replay ("reconciling") that follows.
  StartTimes start_and_wait(pid_t* pid, bool want_answer) {
    client::CallOptions quick;
    quick.connect_timeout = std::chrono::milliseconds(200);
    StartTimes t;
    bool seen_reconciling = false;
    auto t0 = Clock::now();
    *pid = spawn_daemon();
    while (ms_since(t0) < 600'000) {
      if (want_answer && t.first_answer_ms < 0) {
        auto q = client::query(paths, "report", 10, std::nullopt, false, quick);
        if (q && !q->offline_built_at) t.first_answer_ms = ms_since(t0);
      }
      auto s = client::status(paths, quick);
      if (s && *s && !(*s)->offline) {
        const std::string& state = (*s)->state;
        if (state == "reconciling") seen_reconciling = true;
        if (state == "ready") {
          if (t.first_ready_ms < 0) t.first_ready_ms = ms_since(t0);
          t.entries = (*s)->entry_count;
          bool answered = !want_answer || t.first_answer_ms >= 0;
          if (answered && (seen_reconciling || ms_since(t0) - t.first_ready_ms > 3000)) break;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return t;
  }

  void wait_state_after(const char* passing, const char* want) {
    bool passed = false;
    auto t0 = Clock::now();
    while (ms_since(t0) < 600'000) {
      auto s = client::status(paths);
      if (s && *s) {
        if ((*s)->state == passing) passed = true;
        if (passed && (*s)->state == want) return;
        if (!passed && ms_since(t0) > 5000 && (*s)->state == want) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

struct Row {
  std::string measure, ours, peer, ratio;
};

std::string ms(double v) { return v < 10 ? fmt::format("{:.2f} ms", v) : fmt::format("{:.0f} ms", v); }

int main_bench(const Options& opt) {
  Bench b(opt);
  b.prepare();
  std::vector<Row> rows;
  const unsigned runs = opt.runs;

  // --- first build against a fresh updatedb and fd's full listing
  std::vector<double> ours, updb, fd, first_rss;
  uint64_t entries = 0;
  pid_t pid = -1;
  for (unsigned i = 0; i < runs; ++i) {
    ::unlink(b.paths.index_file().c_str());
    auto t = b.start_and_wait(&pid, false);
    ours.push_back(t.first_ready_ms);
    entries = t.entries;
    first_rss.push_back(static_cast<double>(b.settled_rss(pid)));
    b.stop(pid);
    ::unlink(b.db.c_str());
    updb.push_back(run({"updatedb.plocate", "--prunepaths", "", "--prunefs", "", "--prunenames", "",
                        "--prune-bind-mounts", "no", "-l", "no", "-U", opt.tree, "-o", b.db},
                       b.env)
                       .wall_ms);
    fd.push_back(run({"sh", "-c", "fdfind -u . \"$0\" | wc -l", opt.tree}, b.env).wall_ms);
    fmt::print(stderr, "first build {}/{}: tovalo {:.0f} ms, updatedb {:.0f} ms, fd {:.0f} ms\n", i + 1, runs,
               ours.back(), updb.back(), fd.back());
  }
  double m_ours = median(ours);
  rows.push_back({"first build, start → ready", ms(m_ours), "fresh updatedb " + ms(median(updb)),
                  fmt::format("{:.2f}", median(updb) / m_ours)});
  rows.push_back({"first build, start → ready", ms(m_ours), "`fdfind -u . \\| wc -l` " + ms(median(fd)),
                  fmt::format("{:.2f}", median(fd) / m_ours)});

  // --- queries against plocate on the same tree
  auto daemon = b.start_and_wait(&pid, true);
  entries = daemon.entries;
  std::vector<std::string> queries{opt.rare, "src", "md", "x"};
  for (const auto& q : queries) {
    std::vector<double> a, p;
    auto ours_once = run({TOVALO_BIN, "query", q}, b.env, true);
    // Hit rows are the lines indented by two spaces.
    size_t ours_lines = 0;
    for (size_t at = 0; (at = ours_once.out.find("\n  ", at)) != std::string::npos; ++at) ++ours_lines;
    auto peer_once = run({"plocate", "-d", b.db, "-l", "1000", q}, b.env, true);
    size_t peer_lines = std::count(peer_once.out.begin(), peer_once.out.end(), '\n');
    for (unsigned i = 0; i < std::max(runs, 21u); ++i) {
      a.push_back(run({TOVALO_BIN, "query", q}, b.env).wall_ms);
      p.push_back(run({"plocate", "-d", b.db, "-l", "1000", q}, b.env).wall_ms);
    }
    std::string first = ours_once.out.substr(0, ours_once.out.find('\n'));
    fmt::print(stderr, "query {:?}: tovalo {} ({} lines), plocate {} lines\n", q, first, ours_lines, peer_lines);
    rows.push_back({fmt::format("`tovalo query {}` ({} rows)", q, ours_lines),
                    ms(median(a)), fmt::format("`plocate -l 1000` {} ({} rows)", ms(median(p)), peer_lines),
                    fmt::format("{:.2f}", median(p) / median(a))});
  }

  // --- the command line's own start: the usage text against a static no-op
  {
    std::vector<double> uw, uc, nw, nc;
    for (unsigned i = 0; i < std::max(runs, 201u); ++i) {
      auto u = run({TOVALO_BIN}, b.env);
      auto n = run({opt.noop}, b.env);
      uw.push_back(u.wall_ms);
      uc.push_back(u.cpu_ms);
      nw.push_back(n.wall_ms);
      nc.push_back(n.cpu_ms);
    }
    rows.push_back({"usage text, CPU (wall)", fmt::format("{:.2f} ms ({:.2f} ms)", median(uc), median(uw)),
                    fmt::format("static no-op {:.2f} ms ({:.2f} ms)", median(nc), median(nw)),
                    fmt::format("+{:.2f} ms CPU", median(uc) - median(nc))});
  }

  // --- memory after ready, then after a rescan (an exclusion added and
  // removed again: two full crawls)
  double rss_load_path = 0;
  {
    double rss_ready = static_cast<double>(Bench::rss_bytes(pid));
    auto exclude_dir = opt.tree + "/Downloads";
    (void)client::exclude(b.paths, "add", exclude_dir);
    b.wait_state_after("degraded", "ready");
    (void)client::exclude(b.paths, "remove", exclude_dir);
    b.wait_state_after("degraded", "ready");
    double rss_rescan = static_cast<double>(b.settled_rss(pid));
    b.stop(pid);
    std::vector<double> first_answer, load_rss;
    for (unsigned i = 0; i < runs; ++i) {
      auto t = b.start_and_wait(&pid, true);
      first_answer.push_back(t.first_answer_ms);
      load_rss.push_back(static_cast<double>(b.settled_rss(pid)));
      b.stop(pid);
    }
    rss_load_path = median(load_rss);
    rows.push_back({"start with index.bin → first answered query", ms(median(first_answer)), "", ""});
    double per = entries ? 1.0 / static_cast<double>(entries) : 0;
    rows.push_back({"daemon RSS per entry after ready",
                    fmt::format("{:.0f} B after a first build, {:.0f} B after a start from index.bin, {:.0f} B "
                                "after two rescans",
                                median(first_rss) * per, rss_load_path * per, rss_rescan * per),
                    "", ""});
    (void)rss_ready;
  }

  fmt::print("Tree: {} entries indexed ({}), {} runs per pair, medians.\n\n", entries, opt.tree, runs);
  fmt::print("| measure | tovalo | peer | ratio (peer ÷ tovalo) |\n|---|---|---|---|\n");
  for (const auto& r : rows) fmt::print("| {} | {} | {} | {} |\n", r.measure, r.ours, r.peer, r.ratio);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--tree") opt.tree = v;
    else if (k == "--work") opt.work = v;
    else if (k == "--noop") opt.noop = v;
    else if (k == "--runs") opt.runs = static_cast<unsigned>(std::max(1, std::atoi(v.c_str())));
    else if (k == "--rare") opt.rare = v;
    else {
      fmt::print(stderr, "unknown option {}\n", k);
      return 2;
    }
  }
  if (opt.tree.empty() || opt.work.empty() || opt.noop.empty()) {
    fmt::print(stderr, "usage: side_by_side --tree DIR --work DIR --noop BIN [--runs N] [--rare NAME]\n");
    return 2;
  }
  return main_bench(opt);
}
