// Running part of a test as an unprivileged user: CI runs as root, which
// every permission check lets through, so a test of a refusal runs its
// body in a child that has dropped to nobody (65534).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "util/fs.h"

namespace tvltest {

inline constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child that has dropped to nobody and returns what
// it returned, or nullopt when the child could not drop its privileges (or
// set the process limit `nproc`). The child ends with _exit: it runs no
// exit handlers of the test program.
inline std::optional<std::string> as_nobody(const std::function<std::string()>& body,
                                            rlim_t nproc = RLIM_INFINITY) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(77);
    if (::getuid() == 0) ::_exit(77);
    if (nproc != RLIM_INFINITY) {
      struct rlimit rl{nproc, nproc};
      if (::setrlimit(RLIMIT_NPROC, &rl) != 0) ::_exit(77);
    }
    std::string out = body();
    (void)util::fs::write_all(fds[1], out);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  return got;
}

}  // namespace tvltest
