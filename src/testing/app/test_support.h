// Helpers of the application's tests: child processes with their own
// environment and captured output, polling with generous deadlines, and an
// X server of a test's own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"
#include "util/fs.h"

extern char** environ;

namespace tvltest::app {

// Polls `done` every 20 ms until it holds or `limit` passes.
inline bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return tvltest::eventually(done, limit, std::chrono::milliseconds(20));
}

// The environment of this process with `set` entries ("NAME=value")
// replacing those of the same name and `unset` names removed.
inline std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                                 const std::vector<std::string>& unset = {}) {
  std::vector<std::string> out;
  auto named = [](const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
  };
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool drop = false;
    for (const auto& s : set) drop |= named(entry, s.substr(0, s.find('=')));
    for (const auto& u : unset) drop |= named(entry, u);
    if (!drop) out.push_back(entry);
  }
  for (const auto& s : set) out.push_back(s);
  return out;
}

// A child whose standard output and error go to files, with `env` as
// tvltest::child_environment completes it; killed if still running when
// dropped.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& out_file, const std::string& err_file)
      : out_(out_file), err_(err_file) {
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> full_env = tvltest::child_environment(env);
    std::vector<char*> envp;
    for (const auto& e : full_env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit code once the child has ended within `limit`; -1 for a
  // signal, nothing when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    poll_until([&] {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
      return status_.has_value();
    }, limit);
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

  std::string out() const { return util::fs::read_file(out_).value_or(""); }
  std::string err() const { return util::fs::read_file(err_).value_or(""); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_, err_;
};

// The processes whose environment holds HOME=`home` exactly: whatever a
// test started on its temporary home, and their children (the daemons the
// application's launcher starts inherit it), however they were detached.
inline std::vector<pid_t> processes_on_home(const std::string& home) {
  std::vector<pid_t> out;
  const std::string want = "HOME=" + home;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = pid_t(std::stol(name));
    if (pid == ::getpid()) continue;
    std::string env = util::fs::read_file(e.path().string() + "/environ").value_or("");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, want) == 0) {
        out.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

// At the end of a test, once it has stopped what it started: waits up to
// `limit` for every process on `home` to be gone (a daemon asked to stop
// lets go of its lock a moment before it exits), then kills what is still
// there. Returns the command lines of what was left running; empty when
// the test left nothing behind.
inline std::vector<std::string> left_running_on_home(const std::string& home,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  if (poll_until([&] { return processes_on_home(home).empty(); }, limit)) return {};
  std::vector<std::string> left;
  for (pid_t pid : processes_on_home(home)) {
    std::string c = util::fs::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    for (char& ch : c)
      if (ch == '\0') ch = ' ';
    left.push_back(std::to_string(pid) + " " + c);
    ::kill(pid, SIGKILL);
  }
  return left;
}

// An X server of the test's own (Xvfb), for what must not be shared with
// tests running at the same time: a clipboard, a keyboard layout.
struct PrivateDisplay {
  tvltest::TempDir dir{"xvfb"};
  std::optional<Child> xvfb;
  std::string name;  // ":N" once started
  // `screen` as Xvfb takes it: width x height x depth.
  //
  // -noreset: by default the server starts over each time its last client
  // leaves, and the start-over drops every connection still in its
  // handshake. A test's first probe (an xprop that waits for the window
  // manager) often ends while the window manager is still connecting on a
  // busy machine, which then "failed to open the display" on a server that
  // runs on.
  bool start(const std::string& screen = "320x200x24") {
    std::string fd_file = dir.file("display");
    xvfb.emplace("/bin/sh",
                 std::vector<std::string>{"-c", "exec Xvfb -displayfd 3 -screen 0 " + screen + " -nolisten tcp -noreset 3>" + fd_file},
                 environment_with({}), dir.file("out"), dir.file("err"));
    bool ok = poll_until([&] {
      std::string s = util::fs::read_file(fd_file).value_or("");
      return !s.empty() && s.back() == '\n';
    }, std::chrono::seconds(10));
    if (!ok) return false;
    std::string s = util::fs::read_file(fd_file).value_or("");
    name = ":" + s.substr(0, s.size() - 1);
    return true;
  }
};

// A session bus of the test's own (dbus-daemon), at `address` once it is up.
struct PrivateBus {
  std::optional<Child> daemon;
  std::string address;
  // `config` is "--session" or a "--config-file=..."; `dir` keeps the
  // daemon's output. False when it reported no address within 20 s.
  bool start(const tvltest::TempDir& dir, const std::string& config = "--session") {
    daemon.emplace("/usr/bin/dbus-daemon", std::vector<std::string>{config, "--nofork", "--print-address=1"},
                   environment_with({}), dir.file("bus.out"), dir.file("bus.err"));
    if (!poll_until([&] { return daemon->out().find('\n') != std::string::npos; }, std::chrono::seconds(20))) return false;
    address = daemon->out().substr(0, daemon->out().find('\n'));
    return true;
  }
  std::string err() const { return daemon ? daemon->err() : std::string(); }
};

}  // namespace tvltest::app
