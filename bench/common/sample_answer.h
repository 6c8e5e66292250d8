// The largest search answer as the benchmarks send it: 1,000 hits with
// real-looking names and paths from the tree generator.
#pragma once

#include <cstddef>

#include "protocol/messages.h"

namespace bench {

// `hits` hits (non-ASCII names among them); every fourth without size and
// time, as when a stat failed.
protocol::response::Query sample_answer(size_t hits = 1000);

}  // namespace bench
