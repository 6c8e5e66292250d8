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

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "testing/process.h"
#include "util/error.h"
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

// What a process of another user runs from the build. A checkout lies
// where its owner put it, often below a folder no one else may enter (one
// that mktemp -d made, root's home), where nobody can neither start an
// executable of the build nor load its name look-up check, nor add to the
// record of refused look-ups kept there. A folder of this test program's
// own under /tmp, open to everyone, holds copies of what nobody runs and
// loads, and the records nobody's processes keep in place of the build's,
// handed back to those when the program ends.
class ForNobody {
 public:
  static ForNobody& get() {
    static ForNobody one;
    return one;
  }

  // The copy of the file at `path` that nobody can run or load, made at the
  // first call for that path.
  util::Result<std::string> copy_of(const std::string& path) {
    std::lock_guard lock(mu_);
    if (auto it = copies_.find(path); it != copies_.end()) return it->second;
    if (auto made = make_dir(); !made) return std::unexpected(std::move(made.error()));
    // A folder of its own for each copy keeps the file's name (the name the
    // program calls itself).
    const std::string folder = dir_ + "/" + std::to_string(copies_.size());
    const std::string copy = folder + "/" + std::filesystem::path(path).filename().string();
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);
    if (!ec) std::filesystem::copy_file(path, copy, ec);
    if (ec) return util::fail("cannot copy {} for uid {}: {}", path, kNobody, ec.message());
    if (::chmod(folder.c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0)
      return util::fail(util::last_os_error().context(fmt::format("cannot open {} to uid {}", copy, kNobody)));
    copies_.emplace(path, copy);
    return copy;
  }

  // The file nobody's processes append to in place of the record at `path`,
  // theirs, made at the first call for that path.
  util::Result<std::string> record_for(const std::string& path) {
    std::lock_guard lock(mu_);
    if (auto it = records_.find(path); it != records_.end()) return it->second;
    if (auto made = make_dir(); !made) return std::unexpected(std::move(made.error()));
    const std::string record = dir_ + "/record-" + std::to_string(records_.size());
    util::fs::Fd fd(::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd || ::fchown(fd.get(), kNobody, kNobody) != 0)
      return util::fail(util::last_os_error().context(fmt::format("cannot make {} for uid {}", record, kNobody)));
    records_.emplace(path, record);
    return record;
  }

  ~ForNobody() {
    // Only the process that made the folder: a forked child that ends
    // through exit runs this too.
    if (dir_.empty() || ::getpid() != owner_) return;
    for (const auto& [path, record] : records_) {
      auto got = util::fs::read_file(record);
      if (!got || got->empty()) continue;
      util::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
      if (fd) (void)util::fs::write_all(fd.get(), *got);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  ForNobody() = default;

  // Under mu_.
  util::Status make_dir() {
    if (!dir_.empty()) return {};
    std::string tmpl = "/tmp/tvl-nobody-XXXXXX";
    if (!::mkdtemp(tmpl.data()) || ::chmod(tmpl.c_str(), 0755) != 0)
      return util::fail(util::last_os_error().context(fmt::format("cannot make a folder for uid {} under /tmp", kNobody)));
    // Reached through every folder above it.
    for (auto p = std::filesystem::path(tmpl).parent_path();; p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) {
        ::rmdir(tmpl.c_str());
        return util::fail("uid {} cannot reach a folder under {}: it is closed to others", kNobody, p.string());
      }
      if (p == p.root_path()) break;
    }
    dir_ = tmpl;
    return {};
  }

  std::mutex mu_;
  const pid_t owner_ = ::getpid();
  std::string dir_;
  std::map<std::string, std::string> copies_, records_;  // by the build's path
};

// `env` as spawn_as_nobody hands it on: the name look-up check loaded from
// its copy, and its record kept in nobody's place.
inline util::Result<std::vector<std::string>> nobody_environment(std::vector<std::string> env) {
  for (auto& e : env) {
    if (e.starts_with("LD_PRELOAD=")) {
      // The loader takes blanks and colons alike between the libraries.
      std::string list;
      for (std::string_view rest = std::string_view(e).substr(11); !rest.empty();) {
        const size_t end = std::min(rest.find_first_of(" :"), rest.size());
        const std::string lib(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (lib.empty()) continue;
        std::string entry = lib;
        if (lib.starts_with("/")) {
          auto copy = ForNobody::get().copy_of(lib);
          if (!copy) return std::unexpected(std::move(copy.error()));
          entry = *copy;
        }
        list += (list.empty() ? "" : ":") + entry;
      }
      e = "LD_PRELOAD=" + list;
    } else if (e.starts_with("TVL_NAME_LOOKUP_LOG=") && e.size() > 20) {
      auto record = ForNobody::get().record_for(e.substr(20));
      if (!record) return std::unexpected(std::move(record.error()));
      e = "TVL_NAME_LOOKUP_LOG=" + *record;
    }
  }
  return env;
}

// Starts `bin` with `args` and `env` (as child_environment gives it) as
// nobody: a daemon that runs as a user who cannot read what root can. What
// runs is a copy of `bin` that nobody can reach, with the libraries
// LD_PRELOAD names copied alike (ForNobody), in the root folder. Standard
// input is the null device; output and errors go to the given files,
// appended to (opened before the privileges are dropped). Returns the pid
// once the program runs, or, with nothing left running, why it could not
// be started: the privileges could not be dropped, or the copy not made or
// started.
inline util::Result<pid_t> spawn_as_nobody(const std::string& bin, const std::vector<std::string>& args,
                                           const std::vector<std::string>& env, const std::string& out = "/dev/null",
                                           const std::string& err = "/dev/null") {
  auto copy = ForNobody::get().copy_of(bin);
  if (!copy) return std::unexpected(std::move(copy.error()));
  auto full = nobody_environment(child_environment(env));
  if (!full) return std::unexpected(std::move(full.error()));
  // Everything the child needs is made before the fork: after it, in a
  // process with threads, only async-signal-safe calls are allowed.
  std::vector<std::string> a{*copy};
  a.insert(a.end(), args.begin(), args.end());
  const std::vector<std::string>& e = *full;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  // The child's word on what failed, in a pipe that its exec closes.
  enum Step : int { kFiles = 1, kDrop, kExec };
  struct Failure {
    int step;
    int err;
  };
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return util::fail(util::last_os_error().context("cannot make a pipe"));
  const pid_t pid = ::fork();
  if (pid < 0) {
    util::Error e = util::last_os_error();
    ::close(report[0]);
    ::close(report[1]);
    return util::fail(std::move(e).context("cannot fork"));
  }
  if (pid == 0) {
    ::close(report[0]);
    auto give_up = [&](int step, int code) {
      const Failure f{step, errno};
      (void)!::write(report[1], &f, sizeof f);
      ::_exit(code);
    };
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int r = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (in < 0 || o < 0 || r < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(r, 2) < 0) give_up(kFiles, 77);
    // The working folder, the build's, may be closed to nobody too.
    if (::chdir("/") != 0) give_up(kFiles, 77);
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      give_up(kDrop, 77);
    if (::getuid() == 0) {
      errno = EPERM;
      give_up(kDrop, 77);
    }
    ::execve(argv[0], argv.data(), envp.data());
    give_up(kExec, 127);
  }
  ::close(report[1]);
  Failure f{};
  ssize_t n;
  while ((n = ::read(report[0], &f, sizeof f)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == 0) return pid;
  ::waitpid(pid, nullptr, 0);
  const util::Error why = n == sizeof f ? util::Error::os(f.err) : util::Error("no word from the child");
  switch (n == sizeof f ? f.step : 0) {
    case kFiles: return util::fail(util::Error(why).context("cannot open the child's files"));
    case kDrop:
      return util::fail(util::Error(why).context(fmt::format("cannot drop privileges to uid {}", kNobody)));
    default: return util::fail(util::Error(why).context(fmt::format("cannot start {} as uid {}", *copy, kNobody)));
  }
}

}  // namespace tvltest
