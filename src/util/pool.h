// The process-wide data-parallel pool: one worker per processor the process
// may run on, shared by every parallel pass. Callers wait for their pass.
#pragma once

#include <cstddef>
#include <functional>

namespace util::pool {

// Number of workers of the process-wide pool.
unsigned threads();

// Processors this process may run on (its affinity mask); when that cannot
// be read, the processors the system reports, and 8 when it reports none.
// The one processor count: the pool, the crawler's workers and the daemon's
// crawls all size themselves by it.
unsigned available_processors();

// Replaces the pool by one of `n` workers (0: one per processor). Meant for
// start-up and benchmarks, not while passes run.
void set_threads(unsigned n);

// Calls body(begin, end) over disjoint chunks covering [0, n), in parallel,
// and returns when all have run. `grain` is the smallest chunk worth a task.
void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body);

}  // namespace util::pool
