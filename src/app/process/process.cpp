#include "app/process/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "util/log.h"

extern char** environ;

namespace tovalo_app::process {

util::Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args, Stdio stdio,
                          const std::vector<std::string>& drop_env) {
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool drop = false;
    for (const auto& name : drop_env)
      drop |= entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    if (!drop) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdio == Stdio::Null) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the caller has already chosen the file.
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return util::fail(util::Error::os(rc));
  return pid;
}

std::string describe_status(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status: {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return fmt::format("signal: {}", WTERMSIG(st));
  return fmt::format("wait status: {}", st);
}

void reap_in_background(pid_t pid, std::function<void(const util::Error&)> on_wait_error,
                        std::function<void(const std::string&)> on_failure) {
  try {
    std::thread([pid, on_wait_error = std::move(on_wait_error), on_failure = std::move(on_failure)] {
      try {
        int st = 0;
        pid_t r;
        do {
          r = ::waitpid(pid, &st, 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
          on_wait_error(util::last_os_error());
          return;
        }
        if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) on_failure(describe_status(st));
      } catch (...) {
        util::log::warn("子进程等待线程异常退出");
      }
    }).detach();
  } catch (const std::exception& e) {
    util::log::warn("子进程等待线程创建失败: {}", e.what());
  }
}

}  // namespace tovalo_app::process
