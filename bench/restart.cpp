// A start from the index.bin a clean stop wrote, as a user times it, against
// a first build of the same tree: start -> "ready" and whether the start
// fell back to a full rescan (daemon.log). Starts per run: after a quiet
// clean stop; after a clean stop that followed a `cp -a` of a small tree
// into the roots by --gap seconds (0 and 20 by default); and after a clean
// stop behind which every folder of the tree was touched, which leaves the
// start nothing but a full rescan.
//
//   restart --tree DIR [--copy-entries N] [--runs N] [--bin EXE] [--gap S]...
//
// Runs one daemon at a time: a large tree's watches may not fit twice into
// the user's inotify limit.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/client.h"
#include "common/daemon_proc.h"
#include "common/tree_gen.h"
#include "util/fs.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kRescanLine = "转全量重扫";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

size_t count_in(const std::string& file, std::string_view what) {
  std::ifstream in(file);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.find(what) != std::string::npos ? 1 : 0;
  return n;
}

struct Start {
  double ready = -1;
  bool rescanned = false;
  uint64_t entries = 0;
};

class Side {
 public:
  Side(std::string bin, std::string tree, const std::string& work)
      : bin_(std::move(bin)), tree_(std::move(tree)), home_(work), paths_(client::DaemonPaths::from_home(work)) {
    (void)util::fs::create_dirs(paths_.data_dir, 0700);
    std::ofstream(paths_.config_file()) << "excluded = []\nauto_index_volumes = false\nvolumes_excluded = []\n";
  }

  // From the spawn to the first "ready" that follows any "reconciling".
  Start start(bool first_build) {
    if (first_build) ::unlink(paths_.index_file().c_str());
    const size_t rescans_before = count_in(paths_.log_file(), kRescanLine);
    client::CallOptions quick;
    quick.connect_timeout = std::chrono::milliseconds(200);
    Start s;
    const auto t0 = Clock::now();
    pid_ = bench::spawn_daemon(bin_, home_, tree_);
    while (ms_since(t0) < 600'000) {
      auto st = client::status(paths_, quick);
      if (st && *st && !(*st)->offline && (*st)->state == "ready") {
        s.ready = ms_since(t0);
        s.entries = (*st)->entry_count;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    s.rescanned = count_in(paths_.log_file(), kRescanLine) > rescans_before;
    return s;
  }

  // Waits until a live search for `name` counts `want`.
  bool wait_count(const std::string& name, uint64_t want) {
    for (auto until = Clock::now() + std::chrono::minutes(5); Clock::now() < until;) {
      auto r = client::query(paths_, name, 1, std::nullopt, false);
      if (r && !r->offline_built_at && r->total == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void stop() { bench::stop_daemon(paths_, pid_); }
  const std::string& bin() const { return bin_; }
  const std::string& tree() const { return tree_; }

 private:
  std::string bin_, tree_, home_;
  client::DaemonPaths paths_;
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  std::string tree, bin = TOVALO_BIN;
  size_t copy_entries = 7000;
  unsigned runs = 3;
  std::vector<int> gaps;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--tree") tree = argv[i + 1];
    else if (a == "--bin") bin = argv[i + 1];
    else if (a == "--runs") runs = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (a == "--copy-entries") copy_entries = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--gap") gaps.push_back(std::atoi(argv[i + 1]));
  }
  if (tree.empty()) {
    fmt::print(stderr, "usage: restart --tree DIR [--copy-entries N] [--runs N] [--bin EXE] [--gap S]...\n");
    return 2;
  }
  if (gaps.empty()) gaps = {0, 20};
  char tmpl[] = "/tmp/tvl-rs.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string work = tmpl;
  // The copied tree lies outside the roots; its marker file names each copy.
  const std::string source = work + "/source";
  if (auto w = bench::ensure_tree(source, copy_entries); !w) {
    fmt::print(stderr, "Error: {}\n", w.error());
    return 1;
  }
  std::ofstream(source + "/restart-copy-marker") << "x";
  Side side(bin, tree, work + "/home");
  std::vector<double> first, quiet, touched;
  size_t touched_rescans = 0;
  std::vector<std::vector<double>> after(gaps.size());
  std::vector<size_t> rescans(gaps.size() + 1, 0);
  for (unsigned r = 0; r < runs; ++r) {
    Start b = side.start(true);
    side.stop();
    first.push_back(b.ready);
    Start q = side.start(false);
    side.stop();
    quiet.push_back(q.ready);
    rescans[0] += q.rescanned;
    fmt::print(stderr, "run {}: first build {:.0f} ms ({} entries); after a quiet stop {:.0f} ms{}\n", r + 1, b.ready,
               b.entries, q.ready, q.rescanned ? " (full rescan)" : "");
    for (size_t g = 0; g < gaps.size(); ++g) {
      Start ready = side.start(false);
      const std::string copy = tree + "/restart-copy";
      run_tool({"/bin/cp", "-a", source, copy});
      side.wait_count("restart-copy-marker", 1);
      std::this_thread::sleep_for(std::chrono::seconds(gaps[g]));
      side.stop();
      Start s = side.start(false);
      after[g].push_back(s.ready);
      rescans[g + 1] += s.rescanned;
      fmt::print(stderr, "run {}: stop {} s after a cp -a of {} entries, start -> ready {:.0f} ms{}\n", r + 1, gaps[g],
                 copy_entries, s.ready, s.rescanned ? " (full rescan)" : "");
      // The copy goes while the daemon follows, so the next start is clean.
      run_tool({"/bin/rm", "-rf", copy});
      side.wait_count("restart-copy-marker", 0);
      side.stop();
      (void)ready;
    }
    run_tool({"/usr/bin/find", tree, "-type", "d", "-exec", "/usr/bin/touch", "{}", "+"});
    Start t = side.start(false);
    side.stop();
    touched.push_back(t.ready);
    touched_rescans += t.rescanned;
    fmt::print(stderr, "run {}: every folder touched while stopped, start -> ready {:.0f} ms{}\n", r + 1, t.ready,
               t.rescanned ? " (full rescan)" : "");
    // A replay takes folders touched shortly before the id it starts from
    // for changed: the next run's quiet stop must come after the touch has
    // left that slack, or its start rescans too.
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  fmt::print("| start | start → ready (median of {}) | full rescans |\n|---|---|---|\n", runs);
  fmt::print("| first build | {:.0f} ms | - |\n", median(first));
  fmt::print("| after a quiet clean stop | {:.0f} ms | {}/{} |\n", median(quiet), rescans[0], runs);
  for (size_t g = 0; g < gaps.size(); ++g)
    fmt::print("| clean stop {} s after cp -a of {} entries | {:.0f} ms | {}/{} |\n", gaps[g], copy_entries,
               median(after[g]), rescans[g + 1], runs);
  fmt::print("| every folder touched while stopped | {:.0f} ms | {}/{} |\n", median(touched), touched_rescans, runs);
  std::filesystem::remove_all(work);
  return 0;
}
