// The daemon's share of a search answer, in process, stage by stage: the
// request handler (search, metadata, rows), the encoding of the answer, and
// its frame written to a socket pair and read and decoded on the far side,
// as a client does. The index is the owned index of a real tree, so the
// metadata reads are real system calls.
//
// Wall times depend on how loaded the machine is; the processor time and
// the instructions (user and kernel) of the same handler with one pool
// worker (every stage then runs on the calling thread) depend much less on
// it, and are printed beside them. Instruction counts need perf events
// (root, or a low perf_event_paranoid); without them the column shows -1.
//
//   query_round_trip_bench [tree] [runs] [queries, comma separated] [workers]
//       default /tmp/tvl-sbs-tree-1000000, 51 runs, "x,md,src,md@size,x@name"
//       ("text@key" asks for that order), one pool worker per processor.
//       A tree ending in ".bin" is an index file of a tree, mapped as a
//       daemon maps it at start; that starts in a blink, also under
//       valgrind (with workers 1 every stage runs on the main thread:
//       --toggle-collect='tovalo::daemon::run_query*' counts the handler).
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/measure.h"
#include "daemon/dispatch.h"
#include "daemon/server.h"
#include "engine/persist/persist.h"
#include "engine/scanner/scanner.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "util/pool.h"

namespace {

using bench::Clock;
using bench::median;
using bench::ms_since;

using bench::thread_cpu_ms;

// Instructions retired by the calling thread, kernel included.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Millions so far; -1 without a counter.
  double millions() const {
    uint64_t v = 0;
    if (fd_ < 0 || ::read(fd_, &v, sizeof v) != sizeof v) return -1;
    return static_cast<double>(v) / 1e6;
  }

 private:
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string tree = argc > 1 ? argv[1] : "/tmp/tvl-sbs-tree-1000000";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 51;
  std::string list = argc > 3 ? argv[3] : "x,md,src,md@size,x@name";

  if (argc > 4) util::pool::set_threads(static_cast<unsigned>(std::max(1, std::atoi(argv[4]))));

  tovalo::daemon::EngineState state;
  const auto t0 = Clock::now();
  if (tree.ends_with(".bin")) {
    auto mapped = engine::persist::load_mmap(tree);
    if (!mapped) {
      fmt::print(stderr, "Error: {}\n", mapped.error());
      return 1;
    }
    state.roots = (*mapped)->meta().roots;
    state.index = std::move(*mapped);
  } else {
    state.roots = {tree};
    const std::vector<std::string> no_excludes;
    auto scan = engine::scanner::scan_roots(state.roots, no_excludes, 0);
    if (!scan) {
      fmt::print(stderr, "Error: {}\n", scan.error());
      return 1;
    }
    state.index = std::make_unique<engine::index::Index>(std::move(scan->index));
  }
  state.index_complete = true;
  fmt::print("{} entries indexed in {:.0f} ms; {} runs, medians in ms\n\n", live_count(state.index), ms_since(t0),
             runs);
  fmt::print("| query | order | hits | matches | matching | metadata | handler | encode | frame out + decode | total | beyond matching "
             "| one worker: handler CPU | encode CPU | handler Minstr | encode Minstr |\n");
  fmt::print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");

  for (size_t at = 0; at <= list.size();) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(at, comma - at);
    at = comma + 1;
    if (item.empty()) continue;
    protocol::request::Query req;
    req.v = protocol::kProtocolVersion;
    req.limit = 1000;
    if (size_t k = item.find('@'); k != std::string::npos) {
      req.sort = item.substr(k + 1);
      item.resize(k);
    }
    req.query = item;
    std::vector<double> match, meta, handler, encode, wire, total, beyond;
    size_t hits = 0, matches = 0;
    for (int i = 0; i < runs + 3; ++i) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
      const auto a = Clock::now();
      protocol::Response resp = tovalo::daemon::run_query(req, state);
      const auto b = Clock::now();
      auto* q = std::get_if<protocol::response::Query>(&resp);
      if (!q) {
        fmt::print(stderr, "query {:?}: {}\n", item, protocol::debug_text(resp));
        return 1;
      }
      const double m = q->elapsed_ms, s = q->stat_ms;
      hits = q->entries.size();
      matches = q->total;
      std::string body = tovalo::daemon::encode_fitting(std::move(resp));
      const auto c = Clock::now();
      // The client reads on its own thread while the frame goes out, as the
      // two processes overlap.
      Clock::time_point d;
      std::thread reader([&] {
        auto r = protocol::read_response(sv[1], protocol::kNoDeadline);
        d = Clock::now();
        if (!r) fmt::print(stderr, "decode: {}\n", r.error().to_string());
      });
      (void)protocol::write_response_body(sv[0], body, protocol::kNoDeadline);
      reader.join();
      ::close(sv[0]);
      ::close(sv[1]);
      if (i < 3) continue;  // warm-up
      auto ms = [](Clock::time_point x, Clock::time_point y) { return std::chrono::duration<double, std::milli>(y - x).count(); };
      match.push_back(m);
      meta.push_back(s);
      handler.push_back(ms(a, b));
      encode.push_back(ms(b, c));
      wire.push_back(ms(c, d));
      total.push_back(ms(a, d));
      beyond.push_back(ms(a, d) - m);
    }
    std::vector<double> cpu_handler, cpu_encode, ins_handler, ins_encode;
    const unsigned workers = util::pool::threads();
    util::pool::set_threads(1);
    InstructionCounter counter;
    for (int i = 0; i < runs + 1; ++i) {
      const double a = thread_cpu_ms(), ia = counter.millions();
      protocol::Response resp = tovalo::daemon::run_query(req, state);
      const double b = thread_cpu_ms(), ib = counter.millions();
      std::string body = tovalo::daemon::encode_fitting(std::move(resp));
      const double c = thread_cpu_ms(), ic = counter.millions();
      if (i == 0) continue;
      cpu_handler.push_back(b - a);
      cpu_encode.push_back(c - b);
      ins_handler.push_back(ia < 0 ? -1 : ib - ia);
      ins_encode.push_back(ia < 0 ? -1 : ic - ib);
    }
    util::pool::set_threads(workers);
    fmt::print(
        "| {} | {} | {} | {} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {:.2f} | {:.2f} "
        "|\n",
        item, req.sort.value_or("relevance"), hits, matches, median(match), median(meta), median(handler), median(encode),
        median(wire), median(total), median(beyond), median(cpu_handler), median(cpu_encode), median(ins_handler),
        median(ins_encode));
  }
  return 0;
}
