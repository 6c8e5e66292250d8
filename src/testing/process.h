// Starting the real executables from end-to-end tests, with an argument
// list and an environment of the test's own (never through a shell).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tvltest {

// The update check's address for every application a test or benchmark
// starts: a closed port on this machine, so the check at start fails at
// once and never looks a name up. The build defines it, and gives ctest's
// every test the same value.
inline constexpr const char* kLoopbackUpdateUrl = TVL_TEST_UPDATE_URL;

// `env` as a child of a test gets it: the loopback update address unless
// `env` names one, and, when the run checks for name look-ups (ctest's
// environment preloads the check), the check's variables too, so that a
// look-up in a child started with an environment of the test's own is
// caught and named as well.
inline std::vector<std::string> child_environment(std::vector<std::string> env) {
  auto find = [&](const std::string& name) {
    for (auto& e : env)
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') return &e;
    return static_cast<std::string*>(nullptr);
  };
  if (!find("TOVALLO_UPDATE_URL")) env.push_back("TOVALLO_UPDATE_URL=" + std::string(kLoopbackUpdateUrl));
  const char* preload = std::getenv("LD_PRELOAD");
  if (!preload || !*preload || find("LD_PRELOAD")) return env;
  env.push_back(std::string("LD_PRELOAD=") + preload);
  for (const char* name : {"TVL_NAME_LOOKUP_LOG", "TVL_NAME_LOOKUP_TEST"})
    if (const char* v = std::getenv(name); v && !find(name)) env.push_back(std::string(name) + "=" + v);
  // A sanitized child would refuse to start with a library loaded before
  // its run-time.
  if (std::string* asan = find("ASAN_OPTIONS"))
    *asan += ":verify_asan_link_order=0";
  else
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  return env;
}

// Runs `bin` with `args` and `env` (as child_environment gives it);
// standard input is the null device, output and errors go to the given
// files ("/dev/null" by default), truncated or appended to; with `out_fd`,
// output goes to that descriptor instead (a terminal, say). Returns the
// pid, or -1 when it cannot start.
inline pid_t spawn(const std::string& bin, const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& out = "/dev/null", const std::string& err = "/dev/null", bool append = false,
                   int out_fd = -1) {
  std::vector<std::string> a{bin};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> e = child_environment(env);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  const int mode = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), mode, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), mode, 0600);
  pid_t pid = -1;
  if (::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs argv[0], looked up through this process's PATH as a shell would,
// with the rest of `argv` and `env` (as child_environment gives it);
// standard input is the null device, output and errors both go to `out`,
// appended to. Returns the pid, or -1 when it cannot start.
inline pid_t spawn_on_path(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& out = "/dev/null") {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  const std::vector<std::string> full = child_environment(env);
  for (auto& s : full) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// What a shell command line of the test's own prints on its standard
// output (its errors are dropped): for the X and desktop tools (xprop,
// xclip, xdotool) whose answers the window tests read.
inline std::string shell_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Whether `tool` is a command this process's PATH finds.
inline bool have_tool(const char* tool) { return !shell_output(std::string("command -v ") + tool).empty(); }

}  // namespace tvltest
