// A start from the index.bin a clean stop wrote, as a user times it, against
// a first build of the same tree, alternated in one run: start -> "ready",
// start -> the first answer to a search (from the mapped index.bin while the
// start's crawl runs; after the crawl's first records for a first build),
// and whether the start logged a full rescan (daemon.log). Starts per run:
// a first build; after a quiet clean stop; after a clean stop that followed
// a `cp -a` of a small tree into the roots by --gap seconds (0 and 20 by
// default; none with --copies 0); after a clean stop behind which every
// folder of the tree was touched, which leaves nothing in index.bin to trust;
// and a first build of the tree so touched, the like for like of that one.
//
//   restart --tree DIR [--copy-entries N] [--copies 0|1] [--runs N] [--bin EXE] [--gap S]...
//
// Runs one daemon at a time: a large tree's watches may not fit twice into
// the user's inotify limit. The watches count against the limit of the
// user the daemon runs as, shared by every process of that user: for a
// tree of a million entries run the benchmark as a user of its own (see
// the README's performance part).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/client.h"
#include "common/daemon_proc.h"
#include "common/measure.h"
#include "common/tree_gen.h"
#include "util/fs.h"

namespace {

using bench::Clock;
using bench::ms_since;
constexpr std::string_view kRescanLine = "转全量重扫";

// A case with no timed start prints -1.
double median(std::vector<double> v) { return v.empty() ? -1 : bench::median(std::move(v)); }

// "median (min–max)" in ms.
std::string spread(const std::vector<double>& v) {
  if (v.empty()) return "-";
  return fmt::format("{:.0f} ({:.0f}–{:.0f})", median(v), *std::min_element(v.begin(), v.end()),
                     *std::max_element(v.begin(), v.end()));
}

// The one-minute load average.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

// A file of the tree's own that every index of it holds: the first answer
// is a search for it.
constexpr std::string_view kMarker = "restart-first-answer-marker";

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
  double first_answer = -1;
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
      if (s.first_answer < 0) {
        auto r = client::query(paths_, std::string(kMarker), 1, std::nullopt, false, quick);
        if (r && !r->offline_built_at && r->total > 0) s.first_answer = ms_since(t0);
        // Until the daemon listens the client answers from the file itself.
        if (s.first_answer < 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          continue;
        }
      }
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
  bool copies = true;
  unsigned runs = 3;
  std::vector<int> gaps;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--tree") tree = argv[i + 1];
    else if (a == "--bin") bin = argv[i + 1];
    else if (a == "--runs") runs = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (a == "--copy-entries") copy_entries = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--gap") gaps.push_back(std::atoi(argv[i + 1]));
    else if (a == "--copies") copies = std::atoi(argv[i + 1]) != 0;
  }
  if (tree.empty()) {
    fmt::print(stderr,
               "usage: restart --tree DIR [--copy-entries N] [--copies 0|1] [--runs N] [--bin EXE] [--gap S]...\n");
    return 2;
  }
  if (gaps.empty()) gaps = {0, 20};
  if (!copies) gaps.clear();
  std::ofstream(tree + "/" + std::string(kMarker)) << "x";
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
  std::vector<double> first_answer, quiet_answer, touched_answer;
  // First builds of a tree whose every folder was just touched.
  std::vector<double> touched_first;
  std::vector<double> loads;
  size_t touched_rescans = 0;
  std::vector<std::vector<double>> after(gaps.size());
  std::vector<size_t> rescans(gaps.size() + 1, 0);
  for (unsigned r = 0; r < runs; ++r) {
    loads.push_back(load_average());
    Start b = side.start(true);
    side.stop();
    first.push_back(b.ready);
    first_answer.push_back(b.first_answer);
    Start q = side.start(false);
    side.stop();
    quiet.push_back(q.ready);
    quiet_answer.push_back(q.first_answer);
    rescans[0] += q.rescanned;
    fmt::print(stderr,
               "run {}: load {:.1f}; first build {:.0f} ms (first answer {:.0f} ms, {} entries); after a quiet stop "
               "{:.0f} ms (first answer {:.0f} ms){}\n",
               r + 1, loads.back(), b.ready, b.first_answer, b.entries, q.ready, q.first_answer,
               q.rescanned ? " (full rescan)" : "");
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
    // Every folder touched, the way a stop behind which the whole tree
    // changed leaves it. The first read of a folder changed since its last
    // read also writes its access time (relatime), a cost of the disk's that
    // a crawl of such a tree pays however the start goes: a first build of
    // the same touched tree shows it.
    auto touch_all = [&] {
      run_tool({"/usr/bin/find", tree, "-type", "d", "-exec", "/usr/bin/touch", "{}", "+"});
      // The touch's own write-back is not the start's to pay, and the touch
      // is left a moment behind, as a user's would be (a replay from folder
      // times counts the last 2 s as changed whatever it knows).
      run_tool({"/bin/sync"});
      std::this_thread::sleep_for(std::chrono::seconds(3));
    };
    touch_all();
    Start t = side.start(false);
    side.stop();
    touched.push_back(t.ready);
    touched_answer.push_back(t.first_answer);
    touched_rescans += t.rescanned;
    touch_all();
    Start tb = side.start(true);
    side.stop();
    touched_first.push_back(tb.ready);
    fmt::print(stderr,
               "run {}: every folder touched while stopped, start -> ready {:.0f} ms (first answer {:.0f} ms){}; "
               "a first build of the touched tree {:.0f} ms\n",
               r + 1, t.ready, t.first_answer, t.rescanned ? " (full rescan)" : "", tb.ready);
  }
  loads.push_back(load_average());
  std::string load_text;
  for (double l : loads) load_text += fmt::format(" {:.1f}", l);
  fmt::print("load average (1 min) at each run's start and at the end:{}\n", load_text);
  fmt::print("| start | start → ready, ms: median of {} (min–max) | start → first answer, ms | full rescans |\n"
             "|---|---|---|---|\n",
             runs);
  fmt::print("| first build | {} | {} | - |\n", spread(first), spread(first_answer));
  fmt::print("| after a quiet clean stop | {} | {} | {}/{} |\n", spread(quiet), spread(quiet_answer), rescans[0], runs);
  for (size_t g = 0; g < gaps.size(); ++g)
    fmt::print("| clean stop {} s after cp -a of {} entries | {} | - | {}/{} |\n", gaps[g], copy_entries,
               spread(after[g]), rescans[g + 1], runs);
  fmt::print("| every folder touched while stopped | {} | {} | {}/{} |\n", spread(touched), spread(touched_answer),
             touched_rescans, runs);
  fmt::print("| first build of the tree with every folder touched | {} | - | - |\n", spread(touched_first));
  std::vector<double> quiet_ratio, touched_ratio, like_ratio;
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i] <= 0 || touched_first[i] <= 0) continue;
    quiet_ratio.push_back(quiet[i] / first[i]);
    touched_ratio.push_back(touched[i] / first[i]);
    like_ratio.push_back(touched[i] / touched_first[i]);
  }
  auto ratios = [](const std::vector<double>& v) {
    return fmt::format("{:.2f} ({:.2f}–{:.2f})", median(v), *std::min_element(v.begin(), v.end()),
                       *std::max_element(v.begin(), v.end()));
  };
  if (!quiet_ratio.empty())
    fmt::print("ratios within each run: quiet stop / first build {}; every folder touched / first build {}; every "
               "folder touched / first build of the touched tree {}\n",
               ratios(quiet_ratio), ratios(touched_ratio), ratios(like_ratio));
  std::filesystem::remove_all(work);
  return 0;
}
