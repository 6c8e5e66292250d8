// Child processes the application starts without waiting for them (the
// daemon executable, the opener of the download page): posix_spawn with an
// argument list, never a shell, and an unnamed detached thread that reaps
// the child and reports a failure.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fs.h"

namespace tovalo_app::process {

enum class Stdio { Null, Inherit };

// Runs `path` (an absolute or explicitly relative path: no PATH search)
// with argv[0] = path and `args` after it, environment and working folder
// inherited. The error carries the system's error.
// Variables named in `drop_env` are left out of the child's environment.
util::Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args, Stdio stdio,
                          const std::vector<std::string>& drop_env = {});

// A child whose standard output the caller reads (a dialog that prints its
// answer): standard input and error are /dev/null, standard output the
// write end of a pipe whose read end is returned (close-on-exec, like every
// descriptor of the process).
struct ReadingChild {
  pid_t pid = -1;
  util::fs::Fd out;
};
util::Result<ReadingChild> spawn_reading(const std::string& path, const std::vector<std::string>& args);

// `name` inside each absolute entry of a PATH value, in order, without
// repeats. Relative and empty entries would depend on the working folder
// and are skipped.
std::vector<std::string> path_candidates(std::string_view name, const std::optional<std::string>& path_env);

// The first candidate that is a regular file with an execute bit (links
// followed); errors reading one just move on to the next.
std::optional<std::string> first_executable(const std::vector<std::string>& candidates);

// first_executable(path_candidates(name, $PATH)).
std::optional<std::string> find_in_path(std::string_view name);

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
