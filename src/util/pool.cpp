#include "util/pool.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace util::pool {
namespace {

// One parallel_for call: its chunks are handed out by `next`; the caller
// waits until `done` reaches `chunks`.
struct Pass {
  const std::function<void(size_t, size_t)>* body = nullptr;
  size_t n = 0;
  size_t chunk = 0;
  size_t chunks = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mu;
  std::condition_variable finished;
  std::exception_ptr error;

  // Runs chunks until none is left; returns whether it ran the last one.
  void run_chunks() {
    for (;;) {
      size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      size_t b = c * chunk;
      size_t e = std::min(n, b + chunk);
      try {
        (*body)(b, e);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!error) error = std::current_exception();
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
        std::lock_guard lock(mu);
        finished.notify_all();
      }
    }
  }
};

// Workers are started on the first pass, so a process that never runs one
// (the command line) starts no thread and pays nothing for the pool.
struct Pool {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Pass>> passes;
  std::vector<std::thread> workers;
  // Bumped when there is new work, so a spinning worker notices it without
  // taking the lock.
  std::atomic<uint64_t> posted{0};
  unsigned n = 0;
  bool started = false;
  bool stopping = false;
};

Pool& pool() {
  static Pool* p = [] {
    auto* pl = new Pool;  // outlives static destructors of threads still running
    pl->n = available_processors();
    return pl;
  }();
  return *p;
}

// Takes the oldest pass that still has chunks to hand out, dropping
// finished ones. Called with the lock held.
std::shared_ptr<Pass> take_locked(Pool& p) {
  while (!p.passes.empty()) {
    auto& front = p.passes.front();
    if (front->next.load(std::memory_order_relaxed) < front->chunks) return front;
    p.passes.pop_front();
  }
  return nullptr;
}

void worker_loop(Pool& p) {
  uint64_t seen = p.posted.load(std::memory_order_acquire);
  for (;;) {
    std::shared_ptr<Pass> pass;
    {
      std::unique_lock lock(p.mu);
      for (;;) {
        if (p.stopping) return;
        pass = take_locked(p);
        if (pass) break;
        seen = p.posted.load(std::memory_order_acquire);
        lock.unlock();
        // A short spin before sleeping: queries come in bursts of passes a
        // few hundred microseconds apart, and waking a sleeping thread
        // costs more than the spin.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        while (p.posted.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        lock.lock();
        if (p.posted.load(std::memory_order_acquire) != seen) continue;
        p.wake.wait(lock, [&] { return p.stopping || p.posted.load(std::memory_order_acquire) != seen; });
      }
    }
    pass->run_chunks();
  }
}

void start_locked(Pool& p) {
  if (p.started) return;
  p.started = true;
  for (unsigned i = 1; i < p.n; ++i) {
    try {
      p.workers.emplace_back([&p] { worker_loop(p); });
    } catch (...) {
      // Fewer workers only means less parallelism: the caller runs every
      // chunk nobody else takes.
      break;
    }
  }
}

}  // namespace

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int c = CPU_COUNT(&set);
    if (c > 0) return static_cast<unsigned>(c);
  }
  const unsigned online = std::thread::hardware_concurrency();
  return online ? online : 8;
}

unsigned threads() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.n;
}

void set_threads(unsigned n) {
  if (n == 0) n = available_processors();
  Pool& p = pool();
  std::vector<std::thread> old;
  {
    std::lock_guard lock(p.mu);
    p.stopping = true;
    old.swap(p.workers);
  }
  p.wake.notify_all();
  for (auto& t : old) t.join();
  std::lock_guard lock(p.mu);
  p.stopping = false;
  p.started = false;
  p.n = n;
}

void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  Pool& p = pool();
  unsigned workers;
  {
    std::lock_guard lock(p.mu);
    workers = p.n;
  }
  if (workers <= 1 || n <= grain) {
    body(0, n);
    return;
  }
  auto pass = std::make_shared<Pass>();
  pass->body = &body;
  pass->n = n;
  // Up to four chunks per worker evens out chunks of unequal cost; never
  // smaller than the grain.
  size_t max_chunks = static_cast<size_t>(workers) * 4;
  size_t chunks = std::min((n + grain - 1) / grain, max_chunks);
  pass->chunk = (n + chunks - 1) / chunks;
  pass->chunks = (n + pass->chunk - 1) / pass->chunk;
  {
    std::lock_guard lock(p.mu);
    start_locked(p);
    p.passes.push_back(pass);
    p.posted.fetch_add(1, std::memory_order_release);
  }
  p.wake.notify_all();
  // The caller works too, so a pass started from inside a chunk (or with
  // every worker busy) still finishes.
  pass->run_chunks();
  {
    std::unique_lock lock(pass->mu);
    pass->finished.wait(lock, [&] { return pass->done.load(std::memory_order_acquire) == pass->chunks; });
  }
  if (pass->error) std::rethrow_exception(pass->error);
}

}  // namespace util::pool
