// The fixture of the end-to-end tests: the real `tovalo` executable against
// a tiny generated tree, each test in a short temporary HOME of its own.
// Every daemon started here is killed in TearDown.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/process.h"
#include "client/client.h"
#include "protocol/frame.h"
#include "protocol/json.h"

namespace tvle2e {


namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Outcome {
  int rc = -1;
  std::string out;
  std::string err;
};

using tvltest::slurp;

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tve.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    tree_ = home_ + "/t";
    paths_ = client::DaemonPaths::from_home(home_);
    for (const char* d : {"docs/old", "src/lib", "media"}) fs::create_directories(tree_ + "/" + d);
    for (const char* f : {"docs/report.pdf", "docs/old/report-2019.pdf", "src/main.cpp", "src/lib/util.cpp",
                          "media/clip.mp4"})
      std::ofstream(tree_ + "/" + f) << "content";
    roots_ = tree_;
  }

  void TearDown() override {
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    for (pid_t p : foreign_pids_) ::kill(p, SIGKILL);
    fs::remove_all(home_);
  }

  std::vector<std::string> env(bool foreground, bool with_home = true) const {
    std::vector<std::string> e{"PATH=/usr/bin:/bin", "TVL_ROOTS=" + roots_};
    if (with_home) e.push_back("HOME=" + home_);
    if (foreground) e.push_back("TVL_FOREGROUND=1");
    return e;
  }

  pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& envs, const std::string& out,
              const std::string& err) {
    pid_t pid = tvltest::spawn(TOVALO_BIN, args, envs, out, err);
    EXPECT_GT(pid, 0);
    return pid;
  }

  Outcome run(const std::vector<std::string>& args, std::optional<std::vector<std::string>> envs = std::nullopt) {
    std::string out = home_ + "/run.out", err = home_ + "/run.err";
    pid_t pid = spawn(args, envs ? *envs : env(false), out, err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome r;
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  pid_t start_daemon() {
    pid_t p = spawn({"start"}, env(true), home_ + "/d.out", home_ + "/d.err");
    pids_.push_back(p);
    return p;
  }

  // Polls status until the state is `want`; false after 10 s.
  bool wait_state(const std::string& want, std::vector<std::string>* seen = nullptr) {
    client::CallOptions opt;
    opt.read_timeout = 2000ms;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto s = client::status(paths_, opt);
      if (s && *s && !(*s)->offline) {
        if (seen && (seen->empty() || seen->back() != (*s)->state)) seen->push_back((*s)->state);
        if ((*s)->state == want) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool wait_exit(pid_t p, int* status) {
    for (int i = 0; i < 1000; ++i) {
      pid_t w = ::waitpid(p, status, WNOHANG);
      if (w == p) {
        std::erase(pids_, p);
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  int raw_connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string s = paths_.socket();
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  }

  // Sends raw bytes; returns the response body, or nothing when the daemon
  // closed the connection unanswered.
  std::optional<std::string> raw_exchange(std::string_view bytes) {
    int fd = raw_connect();
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    auto body = protocol::read_frame(fd, protocol::Side::Client, protocol::Clock::now() + 10s);
    ::close(fd);
    if (!body) return std::nullopt;
    return *body;
  }

  // Polls a live search until it counts `want` matches; false after 10 s.
  bool wait_total(const char* text, int want) {
    for (int i = 0; i < 1000; ++i) {
      auto r = client::query(paths_, text, 10, std::nullopt, false);
      if (r && !r->offline_built_at && static_cast<int>(r->total) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool engine_file_ok() {
    auto s = client::offline_status(paths_);
    return s && s->entry_count > 0;
  }

  static std::string frame(std::string_view body) { return protocol::encode_length(body.size()) + std::string(body); }

  std::string home_, tree_, roots_;
  client::DaemonPaths paths_;
  std::vector<pid_t> pids_;
  std::vector<pid_t> foreign_pids_;
};

}  // namespace tvle2e
