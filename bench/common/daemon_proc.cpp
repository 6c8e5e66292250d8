#include "common/daemon_proc.h"

#include <fcntl.h>
#include <spawn.h>

#include <vector>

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

}  // namespace bench
