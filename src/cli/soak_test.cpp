// Long-running checks against the real executable: a soak of many clients
// while the tree changes under them, and restarts after SIGKILL at random
// moments. Short in CI; longer by hand:
//   TVL_SOAK_SECONDS=600 TVL_CRASH_KILLS=200 build/src/cli/cli_tests --gtest_filter='Soak*'
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/process.h"
#include "client/client.h"
#include "engine/config/config.h"
#include "engine/persist/persist.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtol(v, nullptr, 10);
}

using tvltest::slurp;

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvk.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    tree_ = home_ + "/t";
    paths_ = client::DaemonPaths::from_home(home_);
    fs::create_directories(tree_);
    // Never indexed: an excluded folder and a symbolic link (not followed).
    fs::create_directories(tree_ + "/node_modules/pkg");
    std::ofstream(tree_ + "/node_modules/pkg/index.js") << "x";
    fs::create_directory_symlink(tree_ + "/node_modules", tree_ + "/link-to-modules");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(home_);
  }

  void start() {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home_, "TVL_ROOTS=" + tree_, "TVL_FOREGROUND=1"};
    pid_ = tvltest::spawn(TOVALO_BIN, {"start"}, env, "/dev/null", home_ + "/d.err", /*append=*/true);
    ASSERT_GT(pid_, 0);
  }

  void kill_daemon() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::optional<std::string> state() {
    client::CallOptions opt;
    opt.read_timeout = 5000ms;
    auto s = client::status(paths_, opt);
    if (!s || !*s || (*s)->offline) return std::nullopt;
    return (*s)->state;
  }

  bool wait_ready(std::chrono::seconds limit = 30s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (state() == "ready") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Every path the daemon serves, from one search that matches everything.
  std::optional<std::set<std::string>> served() {
    auto r = client::query(paths_, "*", client::kMaxLimit, std::string("path"), false);
    if (!r || r->offline_built_at) return std::nullopt;
    std::set<std::string> out;
    for (const auto& h : r->entries) out.insert(h.path);
    if (out.size() != r->total) return std::nullopt;  // over the limit: the tree must stay small
    out.erase(tree_);
    return out;
  }

  // What find lists below the root, excluded folders and links aside.
  std::set<std::string> on_disk(const std::vector<std::string>& excluded_paths = {}) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      const std::string p = it->path().string();
      const std::string name = it->path().filename().string();
      bool skip = it->is_symlink(ec) || name == "node_modules";
      for (const auto& x : excluded_paths)
        if (p == x) skip = true;
      if (skip) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
        continue;
      }
      out.insert(p);
    }
    return out;
  }

  // Polls until what is served equals the disk; false after the limit.
  bool converges(const std::vector<std::string>& excluded_paths, std::string* diff,
                 std::chrono::seconds limit = 30s) {
    auto until = Clock::now() + limit;
    std::set<std::string> want = on_disk(excluded_paths), got;
    while (Clock::now() < until) {
      if (state() == "ready") {
        auto s = served();
        if (s && *s == want) return true;
        if (s) got = *s;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::ostringstream o;
    for (const auto& p : want)
      if (!got.count(p)) o << "missing " << p << "\n";
    for (const auto& p : got)
      if (!want.count(p)) o << "extra " << p << "\n";
    *diff = o.str();
    return false;
  }

  uint64_t rss_kib() {
    std::istringstream in(slurp("/proc/" + std::to_string(pid_) + "/status"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
  }

  std::string home_, tree_;
  client::DaemonPaths paths_;
  pid_t pid_ = -1;
};

// Random changes to a tree of at most a few hundred entries: files and
// folders created, renamed (across folders too) and deleted.
class Writer {
 public:
  Writer(std::string root, uint32_t seed) : root_(std::move(root)), rng_(seed) {}

  void step() {
    std::vector<fs::path> dirs{root_}, files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) return;
      const auto name = it->path().filename().string();
      if (it->is_symlink(ec) || name == "node_modules") {
        it.disable_recursion_pending();
        continue;
      }
      (it->is_directory(ec) ? dirs : files).push_back(it->path());
    }
    auto pick = [&](const std::vector<fs::path>& v) { return v[rng_() % v.size()]; };
    const size_t total = dirs.size() + files.size();
    const unsigned op = rng_() % (total > 400 ? 3 : 6);
    switch (op) {
      case 0:  // delete a file
        if (!files.empty()) fs::remove(pick(files), ec);
        break;
      case 1: {  // delete a folder (never the root) with all in it
        if (dirs.size() > 1) fs::remove_all(dirs[1 + rng_() % (dirs.size() - 1)], ec);
        break;
      }
      case 2: {  // rename a file or folder, maybe into another folder
        const bool dir = dirs.size() > 1 && rng_() % 3 == 0;
        fs::path from = dir ? dirs[1 + rng_() % (dirs.size() - 1)] : (files.empty() ? fs::path() : pick(files));
        if (from.empty()) break;
        fs::path to_dir = pick(dirs);
        if (dir && (to_dir.string() + "/").rfind(from.string() + "/", 0) == 0) break;  // into itself
        fs::rename(from, to_dir / name(), ec);
        break;
      }
      case 3:
      case 4:  // a new file
        std::ofstream(pick(dirs) / (name() + ".txt")) << "x";
        break;
      default: {  // a new folder with a few files in it
        fs::path d = pick(dirs) / name();
        if (!fs::create_directory(d, ec)) break;
        for (unsigned i = rng_() % 4; i > 0; --i) std::ofstream(d / (name() + ".dat")) << "y";
        break;
      }
    }
  }

 private:
  std::string name() { return "n" + std::to_string(counter_++) + "_" + std::to_string(rng_() % 1000); }
  std::string root_;
  std::mt19937 rng_;
  uint64_t counter_ = 0;
};

TEST_F(Soak, SixteenClientsWhileTheTreeChanges) {
  const auto seconds = std::chrono::seconds(env_number("TVL_SOAK_SECONDS", 45));
  Writer writer(tree_, 12345);
  for (int i = 0; i < 150; ++i) writer.step();
  start();
  ASSERT_TRUE(wait_ready());

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> answered{0};
  std::mutex mu;
  std::map<std::string, int> unexpected;
  const char* texts[] = {"n1", "*.txt", "n2 dat", "path:n3 n", "case: N", "whole: txt", "n?_*"};
  const char* sorts[] = {"relevance", "name", "size", "mtime", "path"};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      uint64_t k = static_cast<uint64_t>(c);
      while (!stop.load()) {
        ++k;
        std::string err;
        if (k % 5 == 0) {
          auto s = client::status(paths_);
          if (!s) err = s.error().to_string();
        } else {
          auto r = client::query(paths_, texts[k % std::size(texts)], 100, std::string(sorts[k % 5]), k % 2);
          if (!r) err = r.error().code.value_or("-") + ": " + r.error().message;
        }
        if (err.empty()) {
          answered.fetch_add(1);
        } else {
          std::lock_guard lock(mu);
          ++unexpected[err];
        }
      }
    });
  }

  // The writer's changes, and now and then a marker whose arrival in the
  // answers is timed: the change loop must not be starved by the readers.
  std::vector<uint64_t> rss;
  Clock::duration worst_lag{};
  const auto end = Clock::now() + seconds;
  auto next_sample = Clock::now();
  int marker = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < 20; ++i) writer.step();
    if (Clock::now() >= next_sample) {
      rss.push_back(rss_kib());
      next_sample += 1s;
      const std::string m = "zzmarker" + std::to_string(marker++);
      std::ofstream(tree_ + "/" + m) << "m";
      const auto t0 = Clock::now();
      for (;;) {
        auto r = client::query(paths_, m, 1, std::nullopt, false);
        if (r && r->total == 1) break;
        if (Clock::now() - t0 > 20s) {
          ADD_FAILURE() << "a new file took over 20 s to appear";
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      worst_lag = std::max(worst_lag, Clock::now() - t0);
      fs::remove(tree_ + "/" + m);
    }
    std::this_thread::sleep_for(20ms);
  }
  stop.store(true);
  for (auto& t : clients) t.join();

  std::string diff;
  EXPECT_TRUE(converges({}, &diff)) << diff;
  for (const auto& [err, n] : unexpected) ADD_FAILURE() << n << " × " << err;
  ASSERT_GE(rss.size(), 4u);
  // Flat: the last quarter's largest sample within a margin of the first
  // quarter's (the tree stays the same size throughout).
  const size_t q = rss.size() / 4;
  const uint64_t early = *std::max_element(rss.begin(), rss.begin() + static_cast<ptrdiff_t>(q));
  const uint64_t late = *std::max_element(rss.end() - static_cast<ptrdiff_t>(q), rss.end());
  EXPECT_LE(late, early + early / 2 + 16 * 1024) << "RSS grew from " << early << " KiB to " << late << " KiB";
  std::cout << "soak: " << seconds.count() << " s, 16 clients, " << answered.load() << " answers, RSS " << early
            << " -> " << late << " KiB, worst new-file lag "
            << std::chrono::duration_cast<std::chrono::milliseconds>(worst_lag).count() << " ms\n";
}

TEST_F(Soak, KilledAtRandomMomentsEveryRestartServesTheDisk) {
  const long kills = env_number("TVL_CRASH_KILLS", 15);
  Writer writer(tree_, 777);
  for (int i = 0; i < 120; ++i) writer.step();
  std::mt19937 rng(4242);
  std::vector<std::string> excluded;  // absolute exclusions this test added
  long survived = 0;
  for (long round = 0; round < kills; ++round) {
    start();
    // Half the rounds kill during the start itself (first build, load,
    // replay); the others once it serves, in the middle of changes.
    const unsigned kind = rng() % 4;
    if (kind != 0) {
      ASSERT_TRUE(wait_ready()) << "round " << round << "\n" << slurp(home_ + "/d.err");
      std::string diff;
      ASSERT_TRUE(converges(excluded, &diff)) << "round " << round << "\n" << diff;
      ++survived;
    }
    switch (kind) {
      case 1: {  // an exclusion change: saved config, rescan, persist
        std::vector<fs::path> dirs;
        for (const auto& e : fs::directory_iterator(tree_))
          if (e.is_directory() && !e.is_symlink() && e.path().filename() != "node_modules") dirs.push_back(e.path());
        if (!excluded.empty() && rng() % 2) {
          client::exclude(paths_, "remove", excluded.back());
        } else if (!dirs.empty()) {
          client::exclude(paths_, "add", dirs[rng() % dirs.size()].string());
        }
        break;
      }
      case 2:  // changes the change loop applies and persists
        for (int i = 0; i < 30; ++i) writer.step();
        break;
      default: break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    kill_daemon();
    // Whatever the kill interrupted, the files left are whole or absent.
    if (fs::exists(paths_.index_file())) {
      auto v = engine::persist::load_mmap(paths_.index_file());
      EXPECT_TRUE(v.has_value()) << "round " << round << ": " << v.error().to_string();
    }
    if (fs::exists(paths_.config_file())) {
      EXPECT_TRUE(engine::config::from_toml(slurp(paths_.config_file())).has_value()) << "round " << round;
    }
    // The configured list decides what the next start must leave out.
    excluded.clear();
    auto cfg = engine::config::load(paths_.config_file());
    for (const auto& e : cfg.excluded)
      if (!e.empty() && e[0] == '/') excluded.push_back(e);
    // Changes while it is down: the next start must catch up with them.
    for (int i = 0; i < 5; ++i) writer.step();
  }
  start();
  ASSERT_TRUE(wait_ready());
  std::string diff;
  EXPECT_TRUE(converges(excluded, &diff)) << diff;
  // No temporary file of a killed write outlives the next start. The
  // running daemon may be writing any of its files just now (a ready
  // daemon still persists what it built): a temporary of its own is a
  // write in progress.
  for (const auto& e : fs::directory_iterator(paths_.data_dir)) {
    if (e.path().extension() != ".tmp") continue;
    EXPECT_EQ(client::temporary_writer(e.path().filename().string()), pid_)
        << e.path() << " (the daemon running is " << pid_ << ")";
  }
  std::cout << "crash: " << kills << " kills, " << survived << " restarts checked against the disk mid-run\n";
}

}  // namespace
