#include "util/pool.h"

#include <sched.h>

#include <memory>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace util::pool {
namespace {

struct Pool {
  std::mutex mu;
  std::shared_ptr<tbb::task_arena> arena;
  unsigned n = 0;
};

Pool& pool() {
  static Pool* p = [] {
    auto* pl = new Pool;  // outlives static destructors of threads still running
    pl->n = available_processors();
    pl->arena = std::make_shared<tbb::task_arena>(static_cast<int>(pl->n));
    return pl;
  }();
  return *p;
}

}  // namespace

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int c = CPU_COUNT(&set);
    if (c > 0) return static_cast<unsigned>(c);
  }
  return 1;
}

unsigned threads() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.n;
}

void set_threads(unsigned n) {
  if (n == 0) n = available_processors();
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  p.n = n;
  p.arena = std::make_shared<tbb::task_arena>(static_cast<int>(n));
}

void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  std::shared_ptr<tbb::task_arena> arena;
  unsigned workers;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    arena = p.arena;
    workers = p.n;
  }
  if (workers <= 1 || n <= grain) {
    body(0, n);
    return;
  }
  arena->execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
  });
}

}  // namespace util::pool
