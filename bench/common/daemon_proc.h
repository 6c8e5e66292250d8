// Starting the real daemon for benchmarks that time it as a whole process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "client/paths.h"

namespace bench {

// Runs `bin start` in the foreground with exactly the environment `env`
// (TVL_FOREGROUND added), its output and errors to the null device.
// Returns the pid, or -1.
pid_t spawn_daemon(const std::string& bin, std::vector<std::string> env);
// The same with only HOME, TVL_ROOTS and a plain PATH.
pid_t spawn_daemon(const std::string& bin, const std::string& home, const std::string& roots);

// Polls the daemon's status until it answers "ready" (true), for at most
// 15 minutes (false).
bool wait_ready(const client::DaemonPaths& paths);
// Asks the daemon to stop and waits for `pid` to end, killing it after 30 s.
void stop_daemon(const client::DaemonPaths& paths, pid_t pid);

}  // namespace bench
