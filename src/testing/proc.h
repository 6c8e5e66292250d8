// What the kernel says of this test process: its threads, its peak
// resident memory, its children; and the processor time another process's
// threads have used.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tvltest {

// The threads of this process, or of another one (0 when it is gone).
inline size_t thread_count(const std::string& proc = "self") {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + proc + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}
inline size_t thread_count(int pid) { return thread_count(std::to_string(pid)); }

// The sockets a process holds open (its connections: X, D-Bus, ...).
inline size_t socket_count(int pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(it->path(), lec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Starts the peak below over from the present resident size.
inline bool reset_peak_resident() { return bool(std::ofstream("/proc/self/clear_refs") << "5"); }

// The peak resident size (VmHWM) in bytes of this process, or of process
// `pid`; 0 when unknown (no such process).
inline uint64_t peak_resident_bytes(int pid = 0) {
  std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A process's state letter ('S', 'T', 'Z'…), its parent and its name, from
// /proc/<pid>/stat; state 0 when there is no such process.
struct ProcStat {
  char state = 0;
  int parent = 0;
  std::string name;
};
inline ProcStat proc_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  size_t open = line.find('('), close = line.rfind(')');
  ProcStat st;
  if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) return st;
  st.name = line.substr(open + 1, close - open - 1);
  st.state = line[close + 2];
  st.parent = std::atoi(line.c_str() + close + 3);
  return st;
}

// This process's children named `name` (zombies too).
inline std::vector<int> children_named(const std::string& name) {
  std::vector<int> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcStat st = proc_stat(std::stoi(pid));
    if (st.state && st.parent == ::getpid() && st.name == name) out.push_back(std::stoi(pid));
  }
  return out;
}

// The processor time (user and system, in clock ticks) that the threads of
// process `pid` whose names begin with `prefix` have used; 0 when none.
// A thread name is cut by the kernel at 15 bytes, so a prefix of the name
// as set is what matches. How far a program got that a loaded machine
// slows down: the time it spent working, not the time on the clock.
inline uint64_t thread_cpu_ticks(int pid, std::string_view prefix) {
  uint64_t ticks = 0;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(tasks, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::ifstream in(it->path() / "stat");
    std::string line;
    std::getline(in, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (!std::string_view(line).substr(open + 1, close - open - 1).starts_with(prefix)) continue;
    // After the name: state, then ten fields before utime and stime.
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    for (int i = 0; i < 11 && rest >> field; ++i) {
    }
    uint64_t utime = 0, stime = 0;
    if (rest >> utime >> stime) ticks += utime + stime;
  }
  return ticks;
}

}  // namespace tvltest
