// Child processes the application starts without waiting for them (the
// daemon executable, the opener of the download page): posix_spawn with an
// argument list, never a shell, and an unnamed detached thread that reaps
// the child and reports a failure.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

namespace tovalo_app::process {

enum class Stdio { Null, Inherit };

// Runs `path` (an absolute or explicitly relative path: no PATH search)
// with argv[0] = path and `args` after it, environment and working folder
// inherited. The error carries the system's error.
// Variables named in `drop_env` are left out of the child's environment.
util::Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args, Stdio stdio,
                          const std::vector<std::string>& drop_env = {});

// The exit status in the "exit status: 1" / "signal: 9" form.
std::string describe_status(int wait_status);

// Waits for the child on a detached thread. `on_wait_error` gets the system
// error when waiting fails, `on_failure` the described status when the
// child ends unsuccessfully. When no thread can be made, the child is left
// to be reaped when the process ends; the caller's result never depends on
// the waiter.
void reap_in_background(pid_t pid, std::function<void(const util::Error&)> on_wait_error,
                        std::function<void(const std::string&)> on_failure);

}  // namespace tovalo_app::process
