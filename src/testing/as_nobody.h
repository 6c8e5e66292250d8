// Running part of a test as an unprivileged user: CI runs as root, which
// every permission check lets through, so a test of a refusal runs its
// body in a child that has dropped to nobody (65534).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/process.h"
#include "util/fs.h"

namespace tvltest {

inline constexpr uid_t kNobody = 65534;

// Hands the tree at `top` to nobody, `top` itself open to everyone, so a
// child that dropped to nobody owns what it reads and hides it from itself
// as an owner would. False when any entry could not be handed over.
inline bool give_to_nobody(const std::string& top) {
  if (::chmod(top.c_str(), 0755) != 0) return false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(top))
    if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return false;
  return true;
}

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

// Starts `bin` with `args` and `env` (as child_environment gives it) as
// nobody: a daemon that runs as a user who cannot read what root can.
// Standard input is the null device; output and errors go to the given
// files, appended to (opened before the privileges are dropped). Returns
// the pid, or -1 when it cannot start; a child that could not drop its
// privileges exits with 77 before it runs anything.
inline pid_t spawn_as_nobody(const std::string& bin, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& out = "/dev/null",
                             const std::string& err = "/dev/null") {
  // Everything the child needs is made before the fork: after it, in a
  // process with threads, only async-signal-safe calls are allowed.
  std::vector<std::string> a{bin};
  a.insert(a.end(), args.begin(), args.end());
  const std::vector<std::string> e = child_environment(env);
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int r = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (in < 0 || o < 0 || r < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(r, 2) < 0) ::_exit(77);
  if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
    ::_exit(77);
  if (::getuid() == 0) ::_exit(77);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace tvltest
