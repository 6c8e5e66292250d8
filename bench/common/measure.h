// What the benchmarks share for timing and memory figures.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0);
double seconds_since(Clock::time_point t0);

// Processor time the calling thread has used, in milliseconds.
double thread_cpu_ms();

// The middle value (the upper one of an even count); `v` must not be empty.
double median(std::vector<double> v);

// A "Key: N kB" figure of /proc/self/status ("VmHWM:", "VmRSS:") or of
// /proc/meminfo ("Slab:"), in KiB; -1 when it is not there.
long status_kib(std::string_view key);
long meminfo_kib(std::string_view key);

}  // namespace bench
