// The first build as a user times it, for one or more tovalo executables
// run alternately (A B A B ...) on one tree, so a change of load on the
// machine hits every side alike: start -> first "ready", start -> settled
// (the last "ready" after any "reconciling" that follows), the daemon's
// processor time until it stopped, and a start from the index.bin the build
// left -> the first answered query.
//
//   first_build --tree DIR [--bin EXE]... [--runs N] [--default-exclusions]
//               [--peer COMMAND]
//
// Without --bin the executable built beside this program is timed. Runs
// one daemon at a time: a large tree's watches may not fit twice into the
// user's inotify limit. The daemons index the whole tree (`excluded = []`,
// as updatedb and fd see it) unless --default-exclusions gives them the
// list a configuration starts with. --peer times a shell command in the
// same rounds (`fdfind -u . DIR | wc -l`, say) and sets each first build
// beside it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/client.h"
#include "engine/config/config.h"
#include "common/daemon_proc.h"
#include "util/fs.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Times {
  double ready = -1, settled = -1, answer = -1, cpu = -1;
  uint64_t entries = 0;
};

class Side {
 public:
  Side(std::string bin, const std::string& tree, const std::string& work, bool default_exclusions)
      : bin_(std::move(bin)), home_(work), paths_(client::DaemonPaths::from_home(work)) {
    env_ = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home_, "TVL_ROOTS=" + tree, "LANG=C.UTF-8"};
    (void)util::fs::create_dirs(paths_.data_dir, 0700);
    engine::config::Config config = engine::config::default_config();
    if (!default_exclusions) config.excluded.clear();
    config.auto_index_volumes = false;
    std::ofstream(paths_.config_file()) << engine::config::to_toml(config);
  }
  const std::string& bin() const { return bin_; }

  // From the spawn: the first "ready", then the state until it has read
  // "ready" for 4 s on end (the settled time is when that stretch began).
  Times start(bool first_build) {
    if (first_build) ::unlink(paths_.index_file().c_str());
    client::CallOptions quick;
    quick.connect_timeout = std::chrono::milliseconds(200);
    Times t;
    const auto t0 = Clock::now();
    pid_ = bench::spawn_daemon(bin_, env_);
    double ready_since = -1;
    while (ms_since(t0) < 600'000) {
      if (!first_build && t.answer < 0) {
        auto q = client::query(paths_, "report", 10, std::nullopt, false, quick);
        if (q && !q->offline_built_at) t.answer = ms_since(t0);
      }
      auto s = client::status(paths_, quick);
      const double now = ms_since(t0);
      if (s && *s && !(*s)->offline) {
        if ((*s)->state == "ready") {
          if (t.ready < 0) t.ready = now;
          if (ready_since < 0) ready_since = now;
          t.entries = (*s)->entry_count;
          if (now - ready_since > 4000 && (first_build || t.answer >= 0)) break;
        } else {
          ready_since = -1;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    t.settled = ready_since;
    t.cpu = stop();
    return t;
  }

 private:
  // Processor time of the daemon's whole life, in ms.
  double stop() {
    (void)client::stop(paths_);
    int st = 0;
    rusage ru{};
    for (int i = 0; i < 600; ++i) {
      if (::wait4(pid_, &st, WNOHANG, &ru) == pid_) goto reaped;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::wait4(pid_, &st, 0, &ru);
  reaped:
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  }

  std::string bin_, home_;
  client::DaemonPaths paths_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

// Wall time of a shell command, in ms; its first line of output in `out`.
double time_command(const std::string& command, std::string* out) {
  const auto t0 = Clock::now();
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int rc = ::pclose(p);
  const double ms = ms_since(t0);
  *out = text.substr(0, text.find('\n'));
  return rc == 0 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree;
  std::vector<std::string> bins;
  unsigned runs = 5;
  bool default_exclusions = false;
  std::string peer;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--tree") tree = next();
    else if (a == "--bin") bins.emplace_back(next());
    else if (a == "--runs") runs = static_cast<unsigned>(std::atoi(next().c_str()));
    else if (a == "--default-exclusions") default_exclusions = true;
    else if (a == "--peer") peer = next();
  }
  if (tree.empty()) {
    fmt::print(stderr,
               "usage: first_build --tree DIR [--bin EXE]... [--runs N] [--default-exclusions] [--peer COMMAND]\n");
    return 2;
  }
  if (bins.empty()) bins.emplace_back(TOVALO_BIN);
  char tmpl[] = "/tmp/tvl-fb.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::vector<Side> sides;
  for (size_t i = 0; i < bins.size(); ++i)
    sides.emplace_back(bins[i], tree, fmt::format("{}/h{}", tmpl, i), default_exclusions);
  std::vector<std::vector<Times>> builds(sides.size()), loads(sides.size());
  std::vector<double> peer_ms;
  std::string peer_out;
  for (unsigned r = 0; r < runs; ++r) {
    if (!peer.empty()) {
      peer_ms.push_back(time_command(peer, &peer_out));
      fmt::print(stderr, "run {} peer: {:.0f} ms, output {}\n", r + 1, peer_ms.back(), peer_out);
    }
    for (size_t i = 0; i < sides.size(); ++i) {
      Times b = sides[i].start(true);
      Times l = sides[i].start(false);
      fmt::print(stderr, "run {} side {}: ready {:.0f} ms, settled {:.0f} ms, cpu {:.0f} ms, {} entries; "
                 "from index.bin first answer {:.1f} ms\n",
                 r + 1, i, b.ready, b.settled, b.cpu, b.entries, l.answer);
      builds[i].push_back(b);
      loads[i].push_back(l);
    }
  }
  fmt::print("{}\n", default_exclusions ? "default exclusions" : "excluded = []");
  fmt::print("| executable | start → ready | start → settled | daemon CPU | index.bin → first answer |{}\n",
             peer.empty() ? "" : " peer ÷ ready |");
  fmt::print("|---|---|---|---|---|{}\n", peer.empty() ? "" : "---|");
  for (size_t i = 0; i < sides.size(); ++i) {
    auto pick = [](const std::vector<Times>& v, double Times::*f) {
      std::vector<double> out;
      for (const Times& t : v) out.push_back(t.*f);
      return median(out);
    };
    const double ready = pick(builds[i], &Times::ready);
    fmt::print("| {} | {:.0f} ms | {:.0f} ms | {:.0f} ms | {:.1f} ms |{}\n", sides[i].bin(), ready,
               pick(builds[i], &Times::settled), pick(builds[i], &Times::cpu), pick(loads[i], &Times::answer),
               peer.empty() ? "" : fmt::format(" {:.2f}× |", median(peer_ms) / ready));
  }
  if (!peer.empty()) fmt::print("| peer: {} | {:.0f} ms | | | | output {} |\n", peer, median(peer_ms), peer_out);
  std::filesystem::remove_all(tmpl);
  return 0;
}
