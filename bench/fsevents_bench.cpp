// The event stream on a real tree: watch set-up time and memory for 50,000
// folders, replay set-up, events per second delivered, and the time from a
// change to its event on the channel. Also the raw translation rate of
// inotify records, without the kernel.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/measure.h"
#include "engine/fsevents/fsevents.h"
#include "engine/fsevents/inotify_translate.h"

namespace {

namespace fs = std::filesystem;
namespace fse = engine::fsevents;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench::median;
using bench::ms_since;


// Watches held by this process's inotify descriptors.
size_t kernel_watches() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string line;
    while (std::getline(info, line)) n += line.starts_with("inotify wd:");
  }
  return n;
}

// `folders` folders breadth first, up to 6 below each, one file in each.
void make_tree(const std::string& root, size_t folders) {
  fs::create_directories(root);
  std::deque<std::string> queue{root};
  size_t made = 1;
  while (!queue.empty() && made < folders) {
    std::string parent = std::move(queue.front());
    queue.pop_front();
    for (int i = 0; i < 6 && made < folders; ++i, ++made) {
      std::string d = fmt::format("{}/d{}", parent, i);
      ::mkdir(d.c_str(), 0755);
      queue.push_back(d);
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory()) std::ofstream(e.path() / "f.txt");
}

fse::Started start(const std::string& root, uint64_t since, double latency) {
  const std::vector<std::string> paths{root};
  auto r = fse::start_stream(paths, since, fse::kFSEventStreamCreateFlagFileEvents, latency);
  if (!r) {
    fmt::print(stderr, "{}\n", r.error());
    std::exit(1);
  }
  return std::move(*r);
}


void bench_setup(const std::string& root, size_t folders) {
  std::vector<double> times;
  long rss_delta = 0, slab_delta = 0;
  size_t watches = 0;
  for (int run = 0; run < 3; ++run) {
    const long rss0 = bench::status_kib("VmRSS:"), slab0 = bench::meminfo_kib("Slab:");
    const auto t0 = Clock::now();
    auto [stream, rx] = start(root, fse::kFSEventStreamEventIdSinceNow, 0.1);
    times.push_back(ms_since(t0));
    // The first run's growth: later runs reuse the memory the first freed.
    if (run == 0) {
      rss_delta = bench::status_kib("VmRSS:") - rss0;
      slab_delta = bench::meminfo_kib("Slab:") - slab0;
    }
    watches = kernel_watches();
    stream.stop();
  }
  fmt::print("watch set-up, {} folders: {:.0f} ms (median of 3), {} kernel watches\n", folders, median(times),
             watches);
  fmt::print("  memory: process RSS +{:.1f} MiB ({:.0f} B/folder); kernel slab +{:.1f} MiB (system-wide, rough)\n",
             rss_delta / 1024.0, rss_delta * 1024.0 / folders, slab_delta / 1024.0);
}

void bench_replay(const std::string& root, uint64_t since) {
  const auto t0 = Clock::now();
  auto [stream, rx] = start(root, since, 0.1);
  const double setup = ms_since(t0);
  size_t events = 0;
  bool rescan = false;
  for (;;) {
    auto e = rx.recv_timeout(30s);
    if (!e) break;
    ++events;
    rescan |= (e->flags & fse::kFSEventStreamEventFlagMustScanSubDirs) != 0;
    if (e->flags & fse::kFSEventStreamEventFlagHistoryDone) break;
  }
  fmt::print("replay set-up (every folder changed): start_stream {:.0f} ms, history-done after {:.0f} ms, "
             "{} events{}\n",
             setup, ms_since(t0), events, rescan ? " (one must-scan-subdirs)" : "");
}

// Changes keep coming while the stream walks the tree to place its watches;
// the walk reads the kernel's queue as it goes, so the queue must not
// overflow (an overflow means a rescan).
void bench_churn_during_setup(const std::string& tree) {
  const std::string hot = tree + "/d0";
  constexpr int kFiles = 60'000;
  std::atomic<bool> go{false};
  std::thread producer([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kFiles; ++i) {
      const int fd = ::open(fmt::format("{}/churn{}", hot, i).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  });
  go = true;
  const auto t0 = Clock::now();
  auto [stream, rx] = start(tree, fse::kFSEventStreamEventIdSinceNow, 0.1);
  const double setup = ms_since(t0);
  producer.join();
  const double produced = ms_since(t0);
  size_t events = 0;
  bool lost = false;
  while (auto e = rx.recv_timeout(500ms)) {
    ++events;
    lost |= (e->flags & fse::kFSEventStreamEventFlagKernelDropped) != 0;
  }
  fmt::print("churn during set-up: {} creates in {:.0f} ms while the watches took {:.0f} ms; {} events, "
             "queue overflowed: {}\n",
             kFiles, produced, setup, events, lost ? "yes" : "no");
  for (int i = 0; i < kFiles; ++i) ::unlink(fmt::format("{}/churn{}", hot, i).c_str());
}

void bench_throughput(const std::string& dir) {
  const std::string root = dir + "/burst";
  fs::create_directories(root);
  constexpr int kFolders = 20, kPerFolder = 1000;
  for (int f = 0; f < kFolders; ++f) fs::create_directory(fmt::format("{}/{}", root, f));
  auto [stream, rx] = start(root, fse::kFSEventStreamEventIdSinceNow, 0.1);
  const auto t0 = Clock::now();
  for (int i = 0; i < kPerFolder; ++i)
    for (int f = 0; f < kFolders; ++f) {
      const int fd = ::open(fmt::format("{}/{}/n{}", root, f, i).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  const double produce = ms_since(t0);
  size_t got = 0;
  bool lost = false;
  while (got < size_t{kFolders} * kPerFolder) {
    auto e = rx.recv_timeout(10s);
    if (!e) break;
    lost |= (e->flags & fse::kFSEventStreamEventFlagKernelDropped) != 0;
    ++got;
  }
  const double total = ms_since(t0);
  fmt::print("events delivered: {} creates in {:.0f} ms = {:.0f} events/s (making the files took {:.0f} ms){}\n",
             got, total, got / (total / 1000.0), produce, lost ? " — queue overflowed" : "");
}

void bench_latency(const std::string& dir) {
  const std::string root = dir + "/latency";
  fs::create_directories(root);
  auto [stream, rx] = start(root, fse::kFSEventStreamEventIdSinceNow, 0.1);
  std::vector<double> lat;
  for (int i = 0; i < 30; ++i) {
    const std::string p = fmt::format("{}/t{}", root, i);
    const auto t0 = Clock::now();
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);  // touch
    if (fd >= 0) ::close(fd);
    auto e = rx.recv_timeout(5s);
    if (!e) break;
    lat.push_back(ms_since(t0));
  }
  std::sort(lat.begin(), lat.end());
  fmt::print("touch -> event on the channel (latency 0.1 s): median {:.1f} ms, p90 {:.1f} ms, max {:.1f} ms\n",
             lat[lat.size() / 2], lat[lat.size() * 9 / 10], lat.back());
}

class CountingHost final : public fse::inotify::Host {
 public:
  void emit(std::string path, uint32_t) override { bytes += path.size(), ++events; }
  void adopt(const std::string&) override {}
  void unwatch(fse::inotify::WatchKey) override {}
  void resync() override {}
  bool is_folder_at(const std::string&, uint64_t, uint64_t) override { return true; }
  size_t events = 0, bytes = 0;
};

void bench_translate() {
  fse::inotify::WatchTable table;
  // Every folder up to the root watched, as after a crawl: a record's folder
  // path is rebuilt from four rows.
  table.add(100'000, "/home/ann", true);
  table.add(100'001, "/home/ann/projects");
  for (int wd = 1; wd <= 1000; ++wd) {
    table.add(10'000 + wd, fmt::format("/home/ann/projects/p{}", wd));
    table.add(wd, fmt::format("/home/ann/projects/p{}/src", wd));
  }
  std::string bytes;
  constexpr int kRecords = 200'000;
  for (int i = 0; i < kRecords; ++i)
    bytes += fse::inotify::encode_record({1 + i % 1000, IN_CREATE, 0, fmt::format("file{}.txt", i)});
  CountingHost host;
  fse::inotify::Translator tr(table, host, "/home/ann");
  const auto t0 = Clock::now();
  for (const auto& r : fse::inotify::parse_records(bytes)) tr.feed(r);
  const double ms = ms_since(t0);
  fmt::print("record translation (no kernel): {} records in {:.1f} ms = {:.2f} M records/s\n", host.events, ms,
             host.events / ms / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  size_t folders = 50'000;
  if (argc > 1) folders = std::strtoul(argv[1], nullptr, 10);
  char tmpl[] = "/tmp/tvl-fsebench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = fs::canonical(tmpl).string();
  const std::string tree = dir + "/tree";

  const uint64_t before = fse::current_event_id();
  auto t0 = Clock::now();
  make_tree(tree, folders);
  fmt::print("tree: {} folders and as many files made in {:.0f} ms\n", folders, ms_since(t0));

  bench_setup(tree, folders);
  bench_replay(tree, before);
  bench_churn_during_setup(tree);
  bench_throughput(dir);
  bench_latency(dir);
  bench_translate();

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
