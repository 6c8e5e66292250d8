#include "app/process/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "util/log.h"
#include "util/paths.h"

extern char** environ;

namespace tovalo_app::process {
namespace {

// posix_spawn's argument vector; it points into `path` and `args`.
std::vector<char*> argv_of(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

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

  std::vector<char*> argv = argv_of(path, args);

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

util::Result<ReadingChild> spawn_reading(const std::string& path, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::fail(util::last_os_error());
  util::fs::Fd read_end(fds[0]), write_end(fds[1]);
  std::vector<char*> argv = argv_of(path, args);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copy only: the child keeps its
  // standard output and neither end of the pipe besides.
  posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return util::fail(util::Error::os(rc));
  return ReadingChild{pid, std::move(read_end)};
}

std::vector<std::string> path_candidates(std::string_view name, const std::optional<std::string>& path_env) {
  std::vector<std::string> out;
  if (!path_env) return out;
  std::string_view rest = *path_env;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::string c = util::paths::join(entry, name);
      bool seen = false;
      for (const auto& have : out) seen |= util::paths::same_path(have, c);
      if (!seen) out.push_back(std::move(c));
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<std::string> first_executable(const std::vector<std::string>& list) {
  for (const auto& c : list) {
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return c;
  }
  return std::nullopt;
}

std::optional<std::string> find_in_path(std::string_view name) {
  const char* v = std::getenv("PATH");
  return first_executable(path_candidates(name, v ? std::optional<std::string>(v) : std::nullopt));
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
