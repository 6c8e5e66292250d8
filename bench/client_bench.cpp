// The command line's own share of a search, without the daemon's: `tovalo
// query` against a stand-in that answers every connection at once with the
// same canned answer (1,000 hits by default), so what is timed is process
// start, connect, request, reading, decoding, the rows and the print. Given
// several executables (an older build and this one, say), each round runs
// them in turn (A B A B ...), so a change of load on the machine hits all
// of them alike. Also timed: the usage text of each executable, a static
// no-op, and the round trip through the client library inside this process.
//
//   client_bench [--runs N] [--hits N] [--noop BIN] [BIN ...]
//
// Without BIN, the build's own tovalo. Wall time is a median; processor
// time (user + system, from the child's own accounting) a mean, since the
// kernel counts it in ticks.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/client.h"
#include "common/measure.h"
#include "common/sample_answer.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "testing/fake_daemon.h"
#include "util/fs.h"
#include "util/unix_socket.h"

extern char** environ;

namespace {

using bench::Clock;
using bench::median;
using bench::ms_since;

// Answers each connection with `frame` as soon as its request has arrived.
class CannedDaemon {
 public:
  CannedDaemon(const client::DaemonPaths& paths, std::string frame) : frame_(std::move(frame)) {
    auto addr = util::unix_socket::address(paths.socket());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!addr || listen_fd_ < 0 || ::bind(listen_fd_, addr->get(), addr->len) != 0 || ::listen(listen_fd_, 64) != 0) {
      fmt::print(stderr, "cannot listen on {}\n", paths.socket());
      std::exit(1);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedDaemon() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

 private:
  void serve() {
    while (!stop_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      if (protocol::read_frame(fd, protocol::Side::Daemon, deadline)) (void)protocol::write_all(fd, frame_, deadline);
      ::close(fd);
    }
  }

  std::string frame_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Run {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// One run of argv to its end, both output streams on the null device, as a
// shell would run it with its output thrown away.
Run run(const std::vector<std::string>& argv, const std::string& home) {
  std::vector<std::string> a = argv;
  std::vector<char*> av;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  std::string home_var = "HOME=" + home, path_var = "PATH=/usr/bin:/bin", lang = "LANG=C.UTF-8";
  char* envp[] = {home_var.data(), path_var.data(), lang.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Run r;
  pid_t pid = -1;
  const auto t0 = Clock::now();
  if (posix_spawn(&pid, a[0].c_str(), &fa, nullptr, av.data(), envp) != 0) {
    fmt::print(stderr, "cannot run {}\n", a[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  r.wall_ms = ms_since(t0);
  r.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  return r;
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

struct Series {
  std::vector<double> wall, cpu;
  void add(const Run& r) {
    wall.push_back(r.wall_ms);
    cpu.push_back(r.cpu_ms);
  }
};

}  // namespace

int main(int argc, char** argv) {
  unsigned runs = 101;
  size_t hits = 1000;
  std::string noop;
  std::vector<std::string> bins;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--runs" && i + 1 < argc) runs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else if (k == "--hits" && i + 1 < argc) hits = static_cast<size_t>(std::max(0, std::atoi(argv[++i])));
    else if (k == "--noop" && i + 1 < argc) noop = argv[++i];
    else if (k.starts_with("--")) {
      fmt::print(stderr, "usage: client_bench [--runs N] [--hits N] [--noop BIN] [BIN ...]\n");
      return 2;
    } else bins.push_back(k);
  }
  if (bins.empty()) bins.push_back(TOVALO_BIN);

  tvltest::TempHome home;
  const protocol::Response answer = bench::sample_answer(hits);
  const std::string body = protocol::encode_response_body(answer);
  CannedDaemon daemon(home.paths(), protocol::encode_length(static_cast<uint32_t>(body.size())) + body);

  // Inside this process: connect, request, read, decode.
  std::vector<double> round_trip;
  for (unsigned i = 0; i < runs + 5; ++i) {
    const auto t0 = Clock::now();
    auto r = client::query(home.paths(), "x", 1000, std::nullopt, false);
    const double ms = ms_since(t0);
    if (!r || r->entries.size() != hits) {
      fmt::print(stderr, "query through the client library failed: {}\n", r ? "wrong hit count" : r.error().message);
      return 1;
    }
    if (i >= 5) round_trip.push_back(ms);
  }

  std::vector<Series> query(bins.size()), usage(bins.size());
  Series floor;
  for (unsigned i = 0; i < runs; ++i) {
    for (size_t b = 0; b < bins.size(); ++b) {
      query[b].add(run({bins[b], "query", "x"}, home.home()));
      usage[b].add(run({bins[b]}, home.home()));
    }
    if (!noop.empty()) floor.add(run({noop}, home.home()));
  }

  fmt::print("client side of `tovalo query`: canned answer of {} hits, body {} bytes; {} runs each, alternating; "
             "load {}\n",
             hits, body.size(), runs, [] {
               double l[3] = {0, 0, 0};
               return ::getloadavg(l, 3) == 3 ? fmt::format("{:.1f} {:.1f} {:.1f}", l[0], l[1], l[2]) : "?";
             }());
  fmt::print("  client library round trip in process: median {:.3f} ms, best {:.3f} ms\n", median(round_trip),
             *std::min_element(round_trip.begin(), round_trip.end()));
  fmt::print("| executable | query wall (median) | query CPU (mean) | usage text wall | usage text CPU |\n");
  fmt::print("|---|---|---|---|---|\n");
  for (size_t b = 0; b < bins.size(); ++b) {
    fmt::print("| {} | {:.2f} ms | {:.2f} ms | {:.2f} ms | {:.2f} ms |\n", bins[b], median(query[b].wall),
               mean(query[b].cpu), median(usage[b].wall), mean(usage[b].cpu));
  }
  if (!noop.empty())
    fmt::print("| {} (static no-op) | | | {:.2f} ms | {:.2f} ms |\n", noop, median(floor.wall), mean(floor.cpu));
  return 0;
}
