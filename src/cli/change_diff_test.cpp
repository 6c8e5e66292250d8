// A differential test of the change loop: seeded random file operations on
// a temporary tree under the real daemon, then, once it is quiet, the whole
// index against a walk of the disk (paths missing, extra or doubled).
//
// The suite runs a fixed list of seeds. By hand:
//   TVL_SEED=1234 build/src/cli/cli_tests --gtest_filter='ChangeDiff.*'
// replays one seed, and
//   TVL_SOAK_SECONDS=1800 build/src/cli/cli_tests --gtest_filter='ChangeDiff.*'
// runs fresh seeds for that long after the fixed ones; every seed that
// ends unlike the disk is printed so that it replays. TVL_DIFF_KILLS=1 adds
// kills (SIGKILL) and restarts of the daemon between operations;
// TVL_DIFF_KEEP=1 leaves a failed seed's HOME (tree, index.bin, log) behind,
// and TVL_DIFF_TRACE=1 prints every operation.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/client.h"
#include "testing/files.h"
#include "testing/poll.h"
#include "testing/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The seeds the suite always runs: the first ones that found lost names
// (folders renamed back to names they had, folders made again under a name
// of a folder renamed away or deleted).
constexpr uint64_t kFixedSeeds[] = {1, 2, 3, 5};

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtol(v, nullptr, 10);
}

// Every name the generator makes starts with one of these letters, so the
// whole index can be listed as one search per letter, each under the
// search's limit of answers.
constexpr std::string_view kLetters = "abcdefghijklmnop";

// The operations, from one seeded generator. Four writers, each in its own
// folder, with moves between them; the tree stays at a few thousand entries
// at most (watches are a pool shared with the machine).
class Generator {
 public:
  Generator(std::string root, uint64_t seed) : root_(std::move(root)), rng_(seed) {}

  // Before the daemon starts.
  void populate() {
    for (int w = 0; w < kWriters; ++w) {
      fs::create_directories(writer(w));
      for (int i = 0; i < 3; ++i) make_folder(writer(w) + "/" + folder_name(w), 1 + rng_() % 30);
    }
  }

  // One operation; what it did, for the failure's account.
  std::string step() {
    const int w = static_cast<int>(rng_() % kWriters);
    Tree t = scan();
    const unsigned roll = rng_() % 100;
    const bool large = t.entries > kMostEntries;
    if (large || roll < 10) return delete_tree(t, w);
    if (roll < 22) return delete_file(t, w);
    if (roll < 34) return create_files(t, w);
    if (roll < 46) return make_new_folder(w);
    if (roll < 58) return move(t, w);
    if (roll < 70) return rename_away_and_make_again(t, w);
    if (roll < 82) return rename_back(t, w);
    if (roll < 88) return burst(t, w);
    return "pause";
  }

  // How long to let the daemon work before the next step: mostly none, so
  // that steps pile up in one batch, now and then long enough for it to
  // have seen the step through (a rename back then meets the old name's
  // mapping).
  std::chrono::milliseconds pause() {
    const unsigned r = rng_() % 10;
    if (r < 6) return 0ms;
    if (r < 9) return std::chrono::milliseconds(rng_() % 120);
    return std::chrono::milliseconds(200 + rng_() % 400);
  }

 private:
  static constexpr int kWriters = 4;
  static constexpr size_t kMostEntries = 2500;

  struct Tree {
    std::vector<std::string> dirs, files;  // below the writers' folders
    size_t entries = 0;
  };

  std::string writer(int w) const { return root_ + "/w" + std::to_string(w); }

  Tree scan() const {
    Tree t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      ++t.entries;
      const std::string p = it->path().string();
      if (it->is_directory(ec)) {
        if (it.depth() > 0) t.dirs.push_back(p);
      } else {
        t.files.push_back(p);
      }
    }
    std::sort(t.dirs.begin(), t.dirs.end());
    std::sort(t.files.begin(), t.files.end());
    return t;
  }

  // The folders of writer `w` (its own folder first), or of anyone.
  std::vector<std::string> dirs_of(const Tree& t, int w) const {
    std::vector<std::string> out{writer(w)};
    const std::string prefix = writer(w) + "/";
    for (const auto& d : t.dirs)
      if (d.rfind(prefix, 0) == 0) out.push_back(d);
    return out;
  }
  template <typename V>
  const typename V::value_type& pick(const V& v) {
    return v[rng_() % v.size()];
  }

  std::string name() {
    std::string n(1, kLetters[rng_() % kLetters.size()]);
    return n + std::to_string(counter_++);
  }
  // "dNN": a small set, so that names come back.
  std::string folder_name(int w) { return "d" + std::to_string(w) + std::to_string(rng_() % 10); }

  void touch(const std::string& p) { std::ofstream(p) << "x"; }

  void make_folder(const std::string& d, unsigned files) {
    std::error_code ec;
    if (!fs::create_directory(d, ec)) return;
    for (unsigned i = 0; i < files; ++i) touch(d + "/" + name());
    if (rng_() % 3 == 0) make_folder(d + "/" + name(), rng_() % 8);
  }

  std::string delete_tree(const Tree& t, int w) {
    auto dirs = dirs_of(t, w);
    if (dirs.size() < 2) return make_new_folder(w);
    const std::string d = dirs[1 + rng_() % (dirs.size() - 1)];
    std::error_code ec;
    fs::remove_all(d, ec);
    return "rm -r " + d;
  }

  std::string delete_file(const Tree& t, int w) {
    if (t.files.empty()) return create_files(t, w);
    const std::string f = pick(t.files);
    std::error_code ec;
    fs::remove(f, ec);
    return "rm " + f;
  }

  std::string create_files(const Tree& t, int w) {
    const std::string d = pick(dirs_of(t, w));
    const unsigned n = 1 + rng_() % 3;
    for (unsigned i = 0; i < n; ++i) touch(d + "/" + name());
    return "touch " + std::to_string(n) + " in " + d;
  }

  std::string make_new_folder(int w) {
    const std::string d = writer(w) + "/" + folder_name(w);
    const unsigned files = 1 + rng_() % 30;
    make_folder(d, files);
    return "mkdir " + d + " with " + std::to_string(files);
  }

  // A file or a folder into another folder (of any writer), under a new name.
  std::string move(const Tree& t, int w) {
    const bool dir = rng_() % 2 == 0;
    auto mine = dirs_of(t, w);
    std::string from;
    if (dir) {
      if (mine.size() < 2) return make_new_folder(w);
      from = mine[1 + rng_() % (mine.size() - 1)];
    } else {
      if (t.files.empty()) return create_files(t, w);
      from = pick(t.files);
    }
    std::vector<std::string> all{writer(0), writer(1), writer(2), writer(3)};
    all.insert(all.end(), t.dirs.begin(), t.dirs.end());
    const std::string to_dir = pick(all);
    if ((to_dir + "/").rfind(from + "/", 0) == 0) return "pause";  // into itself
    const std::string to = to_dir + "/" + name();
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec && dir) history_.emplace_back(to, fs::path(from).filename().string());
    return "mv " + from + " " + to;
  }

  // "mv dNN x; mkdir dNN" with files in the new one.
  std::string rename_away_and_make_again(const Tree& t, int w) {
    auto mine = dirs_of(t, w);
    if (mine.size() < 2) return make_new_folder(w);
    const std::string from = mine[1 + rng_() % (mine.size() - 1)];
    const std::string to = fs::path(from).parent_path().string() + "/" + name();
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return "pause";
    history_.emplace_back(to, fs::path(from).filename().string());
    const unsigned files = 1 + rng_() % 30;
    make_folder(from, files);
    return "mv " + from + " " + to + "; mkdir " + from + " with " + std::to_string(files);
  }

  // A folder renamed earlier takes its earlier name again, when it is free.
  std::string rename_back(const Tree& t, int w) {
    while (!history_.empty()) {
      const size_t at = rng_() % history_.size();
      auto [now, before] = history_[at];
      history_.erase(history_.begin() + static_cast<ptrdiff_t>(at));
      std::error_code ec;
      if (!fs::is_directory(now, ec) || fs::is_symlink(now, ec)) continue;
      const std::string back = fs::path(now).parent_path().string() + "/" + before;
      if (fs::exists(back, ec)) continue;
      fs::rename(now, back, ec);
      if (ec) continue;
      history_.emplace_back(back, fs::path(now).filename().string());
      return "mv " + now + " " + back;
    }
    return rename_away_and_make_again(t, w);
  }

  std::string burst(const Tree& t, int w) {
    const std::string d = pick(dirs_of(t, w));
    const unsigned n = 50 + rng_() % 150;
    for (unsigned i = 0; i < n; ++i) touch(d + "/" + name());
    return "burst of " + std::to_string(n) + " in " + d;
  }

  std::string root_;
  std::mt19937_64 rng_;
  uint64_t counter_ = 0;
  // (folder now, a name it had before).
  std::vector<std::pair<std::string, std::string>> history_;
};

// One seed's run: a temporary HOME and tree, the daemon on it.
class Run {
 public:
  explicit Run(uint64_t seed) : seed_(seed) {
    char tmpl[] = "/tmp/tvd.XXXXXX";
    if (::mkdtemp(tmpl)) home_ = tmpl;
    tree_ = home_ + "/t";
    paths_ = client::DaemonPaths::from_home(home_);
    fs::create_directories(tree_);
  }
  ~Run() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!keep_) fs::remove_all(home_, ec);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const std::string& tree() const { return tree_; }

  bool start() {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home_, "TVL_ROOTS=" + tree_, "TVL_FOREGROUND=1"};
    pid_ = tvltest::spawn(TOVALO_BIN, {"start"}, env, "/dev/null", home_ + "/d.err", /*append=*/true);
    return pid_ > 0 && tvltest::eventually([&] { return state() == "ready"; }, 60s, 20ms);
  }

  // As a crash would: the next start works from whatever index.bin holds.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  struct Status {
    std::string state;
    uint32_t entries = 0;
  };
  std::optional<Status> status() {
    client::CallOptions opt;
    opt.read_timeout = 5000ms;
    auto s = client::status(paths_, opt);
    if (!s || !*s || (*s)->offline) return std::nullopt;
    return Status{(*s)->state, (*s)->entry_count};
  }
  std::string state() {
    auto s = status();
    return s ? s->state : std::string();
  }

  // Quiet: ready, with the same count in a few polls in a row.
  bool quiet(std::chrono::seconds limit) {
    uint32_t last = ~0u;
    int same = 0;
    return tvltest::eventually(
        [&] {
          auto s = status();
          if (!s || s->state != "ready") {
            same = 0;
            return false;
          }
          same = s->entries == last ? same + 1 : 0;
          last = s->entries;
          return same >= 3;
        },
        limit, 100ms);
  }

  // Every path the index holds below the root, with the number of entries
  // for each; nothing when a search failed or hit the answers' limit.
  std::optional<std::map<std::string, int>> served() {
    auto s = status();
    if (!s) return std::nullopt;
    std::map<std::string, int> out;
    uint64_t listed = 0;
    // The writers' own folders are the names beginning with "w".
    for (char c : std::string(kLetters) + "w") {
      auto r = client::query(paths_, std::string(1, c) + "*", client::kMaxLimit, std::string("path"), false);
      if (!r || r->offline_built_at || r->total != r->entries.size()) return std::nullopt;
      for (const auto& h : r->entries) ++out[h.path];
      listed += r->total;
    }
    // Anything no search found (the root aside): a name the generator never
    // makes.
    if (s->entries != listed + 1) out["(entries no search lists: " + std::to_string(s->entries) + " counted, " +
                                      std::to_string(listed + 1) + " listed)"] = 1;
    return out;
  }

  std::map<std::string, int> on_disk() const {
    std::map<std::string, int> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      ++out[it->path().string()];
    }
    return out;
  }

  // Empty when the index equals the disk.
  static std::string difference(const std::map<std::string, int>& disk, const std::map<std::string, int>& index) {
    std::ostringstream o;
    size_t shown = 0;
    auto line = [&](const std::string& s) {
      if (shown++ < 40) o << "  " << s << "\n";
    };
    for (const auto& [p, n] : disk)
      if (!index.contains(p)) line("missing " + p);
    for (const auto& [p, n] : index) {
      if (!disk.contains(p))
        line("extra " + p);
      else if (n > 1)
        line("doubled (" + std::to_string(n) + ") " + p);
    }
    if (shown > 40) o << "  ... " << shown - 40 << " more\n";
    return o.str();
  }

  // Polls until the index equals the disk; the difference left otherwise.
  std::string converge(std::chrono::seconds limit) {
    const auto disk = on_disk();
    std::string diff = "no listing of the index";
    tvltest::eventually(
        [&] {
          if (!quiet(limit)) return false;
          auto index = served();
          if (!index) return false;
          diff = difference(disk, *index);
          return diff.empty();
        },
        limit, 200ms);
    return diff;
  }

  std::string log() const { return tvltest::slurp(paths_.log_file()); }
  // The log's warnings and errors.
  std::string troubles() const {
    std::istringstream in(log());
    std::string out, line;
    while (std::getline(in, line))
      if (line.find("[WARN]") != std::string::npos || line.find("[ERROR]") != std::string::npos) out += "  " + line + "\n";
    return out;
  }
  // Leaves the tree, index.bin and the log behind for a look.
  const std::string& keep() {
    keep_ = true;
    return home_;
  }

 private:
  uint64_t seed_;
  std::string home_, tree_;
  client::DaemonPaths paths_;
  pid_t pid_ = -1;
  bool keep_ = false;
};

struct Outcome {
  size_t operations = 0;
  std::string failure;  // empty: the index equalled the disk
};

Outcome run_seed(uint64_t seed, size_t operations) {
  Outcome out;
  Run run(seed);
  Generator gen(run.tree(), seed);
  gen.populate();
  if (!run.start()) {
    out.failure = "the daemon did not become ready";
    return out;
  }
  // With TVL_DIFF_KILLS=1 the daemon is also killed and started again now
  // and then, between two operations; drawn apart from the operations, so
  // that a seed makes the same ones either way.
  const bool kills = env_number("TVL_DIFF_KILLS", 0) > 0;
  const bool trace = env_number("TVL_DIFF_TRACE", 0) > 0;
  std::mt19937_64 kill_rng(seed ^ 0x9E3779B97F4A7C15ull);
  std::vector<std::string> done;
  for (size_t i = 0; i < operations; ++i) {
    done.push_back(gen.step());
    if (trace) std::cout << "  " << i << ": " << done.back() << "\n";
    ++out.operations;
    if (auto p = gen.pause(); p > 0ms) std::this_thread::sleep_for(p);
    if (kills && kill_rng() % 50 == 0) {
      done.push_back("kill -9, start");
      run.kill();
      if (!run.start()) {
        out.failure = "seed " + std::to_string(seed) + ": the daemon did not become ready after a kill\n" + run.log();
        return out;
      }
    }
  }
  const std::string diff = run.converge(kSanitized ? 120s : 30s);
  if (!diff.empty()) {
    std::ostringstream o;
    o << "seed " << seed << " (replay: TVL_SEED=" << seed << (kills ? " TVL_DIFF_KILLS=1" : "") << "), after "
      << operations
      << " operations the index differs from the disk:\n"
      << diff << "last operations:\n";
    for (size_t i = done.size() > 15 ? done.size() - 15 : 0; i < done.size(); ++i) o << "  " << done[i] << "\n";
    o << "the daemon's warnings:\n" << run.troubles();
    if (env_number("TVL_DIFF_KEEP", 0) > 0) o << "kept: " << run.keep() << "\n";
    out.failure = o.str();
  }
  return out;
}

TEST(ChangeDiff, SeededChurnEndsWithTheIndexEqualToTheDisk) {
  const size_t operations = static_cast<size_t>(env_number("TVL_DIFF_OPERATIONS", kSanitized ? 60 : 150));
  std::vector<uint64_t> seeds;
  if (const long one = env_number("TVL_SEED", -1); one >= 0) {
    seeds.push_back(static_cast<uint64_t>(one));
  } else {
    seeds.assign(std::begin(kFixedSeeds), std::end(kFixedSeeds));
    if (kSanitized) seeds.resize(2);
  }
  size_t ops = 0, runs = 0, failed = 0;
  auto one = [&](uint64_t seed) {
    Outcome o = run_seed(seed, operations);
    ops += o.operations;
    ++runs;
    if (!o.failure.empty()) {
      ++failed;
      ADD_FAILURE() << o.failure;
      std::cout << "ChangeDiff: FAILED " << o.failure << std::flush;
    }
  };
  for (uint64_t seed : seeds) one(seed);
  // By hand: fresh seeds for as long as asked.
  if (const long seconds = env_number("TVL_SOAK_SECONDS", 0); seconds > 0 && env_number("TVL_SEED", -1) < 0) {
    std::random_device rd;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      const uint64_t seed = (uint64_t{rd()} << 32 | rd()) & 0xFFFFFFFFFFFFull;
      one(seed);
      std::cout << "ChangeDiff: " << runs << " seeds, " << ops << " operations, " << failed << " failed\n"
                << std::flush;
    }
  }
  std::cout << "ChangeDiff: " << runs << " seeds, " << ops << " operations, " << failed << " failed\n";
}

}  // namespace
