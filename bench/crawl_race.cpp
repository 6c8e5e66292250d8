// A start's crawl raced by writers, then checked against the disk. Each
// round makes a tree of 32 × 100 × 10 leaf folders of 10 files (355,233
// entries), readies the kind of start asked for, starts two writers (files
// made, deleted and renamed, folders made and removed, leaf folders moved
// across the tree and back, middle folders renamed away and back), starts
// the daemon just after them and stops them at the first "ready" (or
// earlier, with --stop-after). Once quiet it makes a file in every folder
// and checks that a search finds every one, that the daemon's inotify
// descriptors watch every folder of the tree (/proc/PID/fdinfo), and, after
// a clean stop, that index.bin lists what a walk of the disk lists; and
// that, once it said "ready", its state stayed so while it was quiet. With
// --stop-after it also checks that the first "ready" counts what the disk
// holds. With --link the daemon's root is a symbolic link to the tree.
//
//   crawl_race --dir DIR [--kind first|clean|kill|all] [--rounds N]
//              [--stop-after MS] [--pause-us US] [--bin EXE] [--link] [--keep]
//
// The kinds of start: a first build, a start after a clean stop, a start
// after the daemon was killed (SIGKILL) once it had written index.bin. The
// tree's 35,233 folders are watches: run it as a user of its own (see the
// README's performance part), which owns DIR.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "client/client.h"
#include "common/daemon_proc.h"
#include "common/measure.h"
#include "engine/persist/persist.h"
#include "util/pool.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::ms_since;
using namespace std::chrono_literals;

constexpr int kTop = 32, kMiddle = 100, kLeaves = 10, kFiles = 10;

std::string top_name(int a) { return fmt::format("a{:02}", a); }
std::string middle_name(int b) { return fmt::format("b{:03}", b); }
std::string leaf_name(int c) { return fmt::format("c{:02}", c); }

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

void make_tree(const std::string& tree) {
  std::error_code ec;
  fs::remove_all(tree, ec);
  fs::create_directories(tree);
  for (int a = 0; a < kTop; ++a) ::mkdir((tree + "/" + top_name(a)).c_str(), 0755);
  util::pool::parallel_for(kTop * kMiddle, 16, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const std::string mid = tree + "/" + top_name(static_cast<int>(i / kMiddle)) + "/" +
                              middle_name(static_cast<int>(i % kMiddle));
      ::mkdir(mid.c_str(), 0755);
      for (int c = 0; c < kLeaves; ++c) {
        const std::string leaf = mid + "/" + leaf_name(c);
        ::mkdir(leaf.c_str(), 0755);
        for (int f = 0; f < kFiles; ++f) touch(fmt::format("{}/f{}", leaf, f));
      }
    }
  });
}

// Every path below `root` and `root` itself, folders flagged, by lstat;
// links are not followed.
struct Walk {
  std::set<std::string> paths;
  std::vector<std::string> folders;
  std::set<std::pair<uint64_t, uint64_t>> folder_ids;  // (dev, ino)
  std::map<std::pair<uint64_t, uint64_t>, std::string> folder_of;
};

Walk walk(const std::string& root) {
  Walk w;
  std::vector<std::string> todo{root};
  w.paths.insert(root);
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    w.folders.push_back(dir);
    w.folder_ids.emplace(st.st_dev, st.st_ino);
    w.folder_of[{st.st_dev, st.st_ino}] = dir;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string p = dir + "/" + std::string(n);
      w.paths.insert(p);
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat cs {};
        is_dir = ::lstat(p.c_str(), &cs) == 0 && S_ISDIR(cs.st_mode);
      }
      if (is_dir) todo.push_back(std::move(p));
    }
    ::closedir(d);
  }
  return w;
}

// The (dev, ino) of every folder the process `pid` watches through inotify.
std::set<std::pair<uint64_t, uint64_t>> watched_by(pid_t pid) {
  std::set<std::pair<uint64_t, uint64_t>> out;
  const std::string dir = fmt::format("/proc/{}/fdinfo", pid);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("inotify wd:")) continue;
      unsigned long ino = 0;
      unsigned sdev = 0;
      const size_t i = line.find("ino:"), s = line.find("sdev:");
      if (i == std::string::npos || s == std::string::npos) continue;
      ino = std::stoul(line.substr(i + 4), nullptr, 16);
      sdev = static_cast<unsigned>(std::stoul(line.substr(s + 5), nullptr, 16));
      // The kernel's own device number: major in the high 12 bits.
      const dev_t dev = makedev(sdev >> 20, sdev & 0xfffff);
      out.emplace(dev, ino);
    }
  }
  ::closedir(d);
  return out;
}

// The paths index.bin lists, each entry's full path.
std::optional<std::set<std::string>> index_paths(const std::string& file) {
  auto loaded = engine::persist::load_mmap(file);
  if (!loaded) return std::nullopt;
  const engine::persist::SharedView& v = **loaded;
  std::set<std::string> out;
  const auto entries = v.entries();
  for (uint32_t i = 0; i < entries.size(); ++i)
    if (!entries[i].is_removed()) out.insert(v.full_path_dyn(i));
  return out;
}

// Two writers' worth of changes anywhere in the tree, until told to stop.
class Writer {
 public:
  Writer(std::string tree, int id, std::chrono::microseconds pause)
      : tree_(std::move(tree)), id_(id), pause_(pause), rng_(0x5eed + id * 7919 + std::random_device{}()) {}

  void run(const std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_relaxed)) {
      step();
      ++ops_;
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    }
  }
  uint64_t ops() const { return ops_; }
  uint64_t moves() const { return moves_; }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string middle() { return tree_ + "/" + top_name(pick(kTop)) + "/" + middle_name(pick(kMiddle)); }
  std::string leaf() { return middle() + "/" + leaf_name(pick(kLeaves)); }
  std::string fresh(const char* what) { return fmt::format("{}_{}_{}", what, id_, serial_++); }

  void step() {
    const int roll = pick(100);
    if (roll < 25) {  // a file made
      std::string p = leaf() + "/" + fresh("w");
      touch(p);
      files_.push_back(std::move(p));
    } else if (roll < 37) {  // a file deleted
      if (files_.empty()) return;
      const size_t i = static_cast<size_t>(pick(static_cast<int>(files_.size())));
      ::unlink(files_[i].c_str());
      files_[i] = std::move(files_.back());
      files_.pop_back();
    } else if (roll < 50) {  // a file renamed, in its folder or into another
      if (files_.empty()) return;
      const size_t i = static_cast<size_t>(pick(static_cast<int>(files_.size())));
      std::string to = (pick(2) ? std::string(fs::path(files_[i]).parent_path()) : leaf()) + "/" + fresh("r");
      if (::rename(files_[i].c_str(), to.c_str()) == 0) files_[i] = std::move(to);
    } else if (roll < 60) {  // a folder made, with files
      std::string d = middle() + "/" + fresh("d");
      if (::mkdir(d.c_str(), 0755) != 0) return;
      for (int f = 0; f < 3; ++f) touch(fmt::format("{}/g{}", d, f));
      folders_.push_back(std::move(d));
    } else if (roll < 66) {  // a folder removed
      if (folders_.empty()) return;
      const size_t i = static_cast<size_t>(pick(static_cast<int>(folders_.size())));
      std::error_code ec;
      fs::remove_all(folders_[i], ec);
      folders_[i] = std::move(folders_.back());
      folders_.pop_back();
    } else if (roll < 86) {  // a leaf folder moved across the tree, or back
      if (!away_.empty() && pick(2)) {
        auto [from, to] = away_.back();
        away_.pop_back();
        if (::rename(to.c_str(), from.c_str()) == 0) ++moves_;
        return;
      }
      std::string from = leaf(), to = middle() + "/" + fresh("mv");
      if (::rename(from.c_str(), to.c_str()) == 0) {
        ++moves_;
        away_.emplace_back(std::move(from), std::move(to));
      }
    } else {  // a middle folder renamed away, or back
      if (!renamed_.empty() && pick(2)) {
        auto [from, to] = renamed_.back();
        renamed_.pop_back();
        if (::rename(to.c_str(), from.c_str()) == 0) ++moves_;
        return;
      }
      std::string from = middle();
      std::string to = std::string(fs::path(from).parent_path()) + "/" + fresh("rn");
      if (::rename(from.c_str(), to.c_str()) == 0) {
        ++moves_;
        renamed_.emplace_back(std::move(from), std::move(to));
      }
    }
  }

  std::string tree_;
  int id_;
  std::chrono::microseconds pause_;
  std::mt19937_64 rng_;
  uint64_t serial_ = 0, ops_ = 0, moves_ = 0;
  std::vector<std::string> files_, folders_;
  std::vector<std::pair<std::string, std::string>> away_, renamed_;
};

struct Options {
  std::string dir, bin = TOVALO_BIN;
  std::vector<std::string> kinds;
  int rounds = 10;
  int stop_after_ms = -1;  // -1: at the first "ready"
  int pause_us = 100;
  bool keep = false;
  bool link = false;  // the root is a symbolic link to the tree
};

struct Round {
  bool probes_ok = false, listing_ok = false, watched_ok = false;
  bool ready_equal = false;  // only with --stop-after
  bool stayed_ready = true;  // no other state once "ready" was said
  double ready_ms = -1;
  uint32_t ready_count = 0;
  size_t disk_at_ready = 0;
  size_t folders = 0, probes_found = 0, unwatched = 0, missing = 0, extra = 0;
  std::string state_after;
  uint64_t unfollowed = 0;
  size_t gaps = 0;
  uint64_t moves = 0, ops = 0;
  std::vector<std::string> notes;
};

class Daemon {
 public:
  Daemon(const Options& o, const std::string& home, const std::string& root)
      : bin_(o.bin), paths_(client::DaemonPaths::from_home(home)) {
    env_ = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "TVL_ROOTS=" + root, "LANG=C.UTF-8"};
    std::error_code ec;
    fs::create_directories(paths_.data_dir, ec);
    ::chmod(paths_.data_dir.c_str(), 0700);
    std::ofstream(paths_.config_file()) << "excluded = []\nauto_index_volumes = false\nvolumes_excluded = []\n";
  }
  const client::DaemonPaths& paths() const { return paths_; }
  pid_t pid() const { return pid_; }

  void spawn() { pid_ = bench::spawn_daemon(bin_, env_); }
  std::optional<client::StatusReport> status() const {
    client::CallOptions quick;
    quick.connect_timeout = 200ms;
    auto s = client::status(paths_, quick);
    if (!s || !*s || (*s)->offline) return std::nullopt;
    return **s;
  }
  bool wait_ready(std::chrono::seconds limit = 600s) const {
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
      if (auto s = status(); s && s->state == "ready") return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Waits for index.bin to be written after `since` (nanoseconds of the
  // real-time clock).
  bool wait_written(int64_t since) const {
    for (int i = 0; i < 3000; ++i) {
      struct stat st {};
      if (::stat(paths_.index_file().c_str(), &st) == 0 &&
          st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec >= since)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) bench::stop_daemon(paths_, pid_);
    pid_ = -1;
  }
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  uint64_t query_total(const std::string& text) const {
    auto q = client::query(paths_, text, 1, std::nullopt, false);
    if (!q || q->offline_built_at) return 0;
    return q->total;
  }

 private:
  std::string bin_;
  client::DaemonPaths paths_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

int64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1'000'000'000ll + ts.tv_nsec;
}

template <typename Set>
std::vector<std::string> first_few(const Set& s, size_t n) {
  std::vector<std::string> out;
  for (const auto& x : s) {
    if (out.size() >= n) break;
    out.push_back(x);
  }
  return out;
}

Round one_round(const Options& o, const std::string& kind, int serial) {
  Round r;
  const std::string tree = o.dir + "/tree";
  const std::string home = fmt::format("{}/home{}", o.dir, serial);
  make_tree(tree);
  std::string root = tree;
  if (o.link) {
    root = o.dir + "/link";
    std::error_code ec;
    fs::remove(root, ec);
    fs::create_directory_symlink(tree, root);
  }
  Daemon d(o, home, root);
  if (kind != "first") {
    const int64_t t = realtime_ns();
    d.spawn();
    if (!d.wait_ready() || !d.wait_written(t)) r.notes.push_back("the start before did not get ready and written");
    if (kind == "clean")
      d.stop();
    else
      d.kill9();
  }
  std::atomic<bool> stop{false};
  std::vector<Writer> writers;
  for (int i = 0; i < 2; ++i) writers.emplace_back(tree, i, std::chrono::microseconds(o.pause_us));
  std::vector<std::thread> threads;
  for (auto& w : writers) threads.emplace_back([&w, &stop] { w.run(stop); });
  std::this_thread::sleep_for(20ms);
  const auto t0 = Clock::now();
  d.spawn();
  bool stopped = false;
  auto stop_writers = [&] {
    if (stopped) return;
    stop = true;
    for (auto& t : threads) t.join();
    stopped = true;
  };
  while (ms_since(t0) < 600'000) {
    if (o.stop_after_ms >= 0 && ms_since(t0) >= o.stop_after_ms) stop_writers();
    if (auto s = d.status(); s && s->state == "ready") {
      r.ready_ms = ms_since(t0);
      r.ready_count = s->entry_count;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  const bool stopped_before_ready = stopped;
  stop_writers();
  for (auto& w : writers) {
    r.ops += w.ops();
    r.moves += w.moves();
  }
  if (stopped_before_ready) {
    r.disk_at_ready = walk(tree).paths.size();
    r.ready_equal = r.disk_at_ready == r.ready_count;
  }
  // Quiet: the last changes are in once the loop has had its batch delay.
  // Meanwhile the state stays "ready": a start's own catching up is done
  // before it says so.
  for (const auto quiet = Clock::now(); Clock::now() - quiet < 1500ms;) {
    if (auto s = d.status(); s && s->state != "ready") {
      if (r.stayed_ready) r.notes.push_back("after ready: " + s->state);
      r.stayed_ready = false;
    }
    std::this_thread::sleep_for(2ms);
  }
  const Walk before = walk(tree);
  r.folders = before.folders.size();
  for (size_t i = 0; i < before.folders.size(); ++i) touch(fmt::format("{}/zqprobe{}", before.folders[i], i));
  for (auto until = Clock::now() + 30s; Clock::now() < until;) {
    r.probes_found = d.query_total("zqprobe");
    if (r.probes_found == r.folders) break;
    std::this_thread::sleep_for(100ms);
  }
  r.probes_ok = r.probes_found == r.folders;
  {
    const auto watched = watched_by(d.pid());
    std::vector<std::string> unwatched;
    for (const auto& id : before.folder_ids)
      if (!watched.contains(id)) unwatched.push_back(before.folder_of.at(id));
    std::sort(unwatched.begin(), unwatched.end());
    r.unwatched = unwatched.size();
    r.watched_ok = unwatched.empty();
    for (const auto& u : first_few(unwatched, 3)) r.notes.push_back("unwatched: " + u);
  }
  if (auto s = d.status()) {
    r.state_after = s->state;
    r.unfollowed = s->unfollowed_count;
    r.gaps = s->gaps.size();
  }
  const Walk disk = walk(tree);
  d.stop();
  if (auto listed = index_paths(d.paths().index_file())) {
    if (root != tree) {
      // Listed under the root as given.
      std::set<std::string> as_tree;
      for (const std::string& p : *listed)
        as_tree.insert(p.starts_with(root) && (p.size() == root.size() || p[root.size()] == '/')
                           ? tree + p.substr(root.size())
                           : p);
      *listed = std::move(as_tree);
    }
    std::vector<std::string> missing, extra;
    std::set_difference(disk.paths.begin(), disk.paths.end(), listed->begin(), listed->end(),
                        std::back_inserter(missing));
    std::set_difference(listed->begin(), listed->end(), disk.paths.begin(), disk.paths.end(),
                        std::back_inserter(extra));
    r.missing = missing.size();
    r.extra = extra.size();
    r.listing_ok = missing.empty() && extra.empty();
    for (const auto& m : first_few(missing, 3)) r.notes.push_back("missing: " + m);
    for (const auto& m : first_few(extra, 3)) r.notes.push_back("extra: " + m);
  } else {
    r.notes.push_back("index.bin did not load");
  }
  if (!o.keep) {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--dir") o.dir = next();
    else if (a == "--kind") {
      const std::string k = next();
      if (k == "all") o.kinds = {"first", "clean", "kill"};
      else o.kinds.push_back(k);
    } else if (a == "--rounds") o.rounds = std::max(1, std::atoi(next().c_str()));
    else if (a == "--stop-after") o.stop_after_ms = std::atoi(next().c_str());
    else if (a == "--pause-us") o.pause_us = std::atoi(next().c_str());
    else if (a == "--bin") o.bin = next();
    else if (a == "--keep") o.keep = true;
    else if (a == "--link") o.link = true;
    else {
      fmt::print(stderr, "unknown argument {}\n", a);
      return 2;
    }
  }
  if (o.dir.empty()) {
    fmt::print(stderr,
               "usage: crawl_race --dir DIR [--kind first|clean|kill|all] [--rounds N] [--stop-after MS] "
               "[--pause-us US] [--bin EXE] [--link] [--keep]\n");
    return 2;
  }
  if (o.kinds.empty()) o.kinds = {"first", "clean", "kill"};
  fs::create_directories(o.dir);
  o.dir = fs::canonical(o.dir).string();
  std::map<std::string, std::vector<Round>> all;
  int serial = 0;
  for (int round = 0; round < o.rounds; ++round)
    for (const std::string& kind : o.kinds) {
      Round r = one_round(o, kind, serial++);
      fmt::print("{} round {}: ready {:.0f} ms ({} entries{}), {} writer ops, {} moves; probes {}/{}, unwatched {}, "
                 "index.bin missing {} extra {}; after: {} gaps {} unfollowed {}\n",
                 kind, round + 1, r.ready_ms, r.ready_count,
                 o.stop_after_ms >= 0 ? fmt::format(", disk {}", r.disk_at_ready) : std::string(), r.ops, r.moves,
                 r.probes_found, r.folders, r.unwatched, r.missing, r.extra, r.state_after, r.gaps, r.unfollowed);
      for (const auto& n : r.notes) fmt::print("    {}\n", n);
      std::fflush(stdout);
      all[kind].push_back(std::move(r));
    }
  fmt::print("\n| start | every probe found | every folder watched | index.bin equals the disk | stayed ready |{}\n",
             o.stop_after_ms >= 0 ? " first ready equals the disk |" : "");
  fmt::print("|---|---|---|---|---|{}\n", o.stop_after_ms >= 0 ? "---|" : "");
  for (const auto& [kind, rounds] : all) {
    auto count = [&](bool Round::*f) {
      return std::count_if(rounds.begin(), rounds.end(), [&](const Round& r) { return r.*f; });
    };
    fmt::print("| {} | {} of {} | {} of {} | {} of {} | {} of {} |{}\n", kind, count(&Round::probes_ok), rounds.size(),
               count(&Round::watched_ok), rounds.size(), count(&Round::listing_ok), rounds.size(),
               count(&Round::stayed_ready), rounds.size(),
               o.stop_after_ms >= 0 ? fmt::format(" {} of {} |", count(&Round::ready_equal), rounds.size())
                                    : std::string());
  }
  std::error_code ec;
  if (!o.keep) fs::remove_all(o.dir + "/tree", ec);
  return 0;
}
