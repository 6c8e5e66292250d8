// What the kernel says of this test process: its threads and its peak
// resident memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace tvltest {

inline size_t thread_count() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Starts the peak below over from the present resident size.
inline bool reset_peak_resident() { return bool(std::ofstream("/proc/self/clear_refs") << "5"); }

// The peak resident size (VmHWM) in bytes; 0 when unknown.
inline uint64_t peak_resident_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace tvltest
