#include "common/daemon_proc.h"

#include <fcntl.h>
#include <spawn.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <vector>

#include "client/client.h"
#include "common/measure.h"

namespace bench {

pid_t spawn_daemon(const std::string& bin, std::vector<std::string> env) {
  env.push_back("TVL_FOREGROUND=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = bin, start = "start";
  char* argv[] = {exe.data(), start.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

pid_t spawn_daemon(const std::string& bin, const std::string& home, const std::string& roots) {
  return spawn_daemon(bin, {"PATH=/usr/bin:/bin", "HOME=" + home, "TVL_ROOTS=" + roots});
}

bool wait_ready(const client::DaemonPaths& paths) {
  client::CallOptions quick;
  quick.connect_timeout = std::chrono::milliseconds(200);
  const auto t0 = Clock::now();
  while (ms_since(t0) < 900'000) {
    auto s = client::status(paths, quick);
    if (s && *s && !(*s)->offline && (*s)->state == "ready") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void stop_daemon(const client::DaemonPaths& paths, pid_t pid) {
  (void)client::stop(paths);
  int st = 0;
  for (int i = 0; i < 600 && ::waitpid(pid, &st, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (::waitpid(pid, &st, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
}

}  // namespace bench
