#include "app/single_instance/single_instance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "testing/app/test_support.h"
#include "testing/temp_dir.h"
#include "util/log.h"
#include "util/unix_socket.h"

namespace {

using namespace tovalo_app::single_instance;
using namespace std::chrono_literals;

// Feeds `bytes` to handle_conn through a socket pair; `close_after` ends
// the client's side once written.
struct ConnResult {
  bool delivered;
  size_t messages;
};

ConnResult feed(std::string bytes, bool close_after, ConnLimits limits = {}) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto [tx, rx] = util::channel<Incoming>();
  std::thread writer([&] {
    if (!bytes.empty()) (void)!::write(sv[1], bytes.data(), bytes.size());
    if (close_after) ::shutdown(sv[1], SHUT_WR);
  });
  bool delivered = handle_conn(sv[0], tx, limits);
  writer.join();
  ::close(sv[1]);
  size_t n = 0;
  while (rx.try_recv()) ++n;
  return {delivered, n};
}

TEST(SingleInstance, HandleConnCases) {
  struct Case {
    std::string bytes;
    bool close_after;
    bool delivered;
  };
  const Case cases[] = {
      {"show\n", true, true},
      {"show", true, true},  // no line break, then the end of the stream
      {"  show \t\n", true, true},
      {"show\r\n", true, true},
      {"show\nshow\n", true, true},
      {"\n", true, false},
      {"", true, false},
      {"SHOW\n", true, false},
      {"sh\xffow\n", true, false},
      {"hide\nshow\n", true, false},  // only the first line counts
      {std::string(9000, 'a') + "\n", true, false},
  };
  for (const auto& c : cases) {
    auto r = feed(c.bytes, c.close_after);
    EXPECT_EQ(r.delivered, c.delivered) << c.bytes.substr(0, 20);
    EXPECT_EQ(r.messages, c.delivered ? 1u : 0u) << c.bytes.substr(0, 20);
  }
}

TEST(SingleInstance, UnknownCommandIsLoggedWithControlCharactersEscaped) {
  util::log::Capture cap;
  EXPECT_FALSE(feed("SHOW\n", true).delivered);
  EXPECT_FALSE(feed("x\x1b[2Jy\n", true).delivered);
  EXPECT_EQ(cap.count_containing("[WARN] app.sock 未知命令: SHOW"), 1u);
  EXPECT_EQ(cap.count_containing("[WARN] app.sock 未知命令: x\\u{1b}[2Jy"), 1u);
}

// Any program of the user's may connect as fast as it can.
TEST(SingleInstance, AFloodOfShowsLeavesOneWaitingAndOfUnknownCommandsAFewLines) {
  auto [tx, rx] = util::channel<Incoming>();
  auto one = [&tx](std::string_view line) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    (void)!::write(sv[1], line.data(), line.size());
    ::shutdown(sv[1], SHUT_WR);
    bool delivered = handle_conn(sv[0], tx);
    ::close(sv[1]);
    return delivered;
  };
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(one("show\n"));
  size_t waiting = 0;
  while (rx.try_recv()) ++waiting;
  EXPECT_EQ(waiting, 1u);

  util::log::Capture cap;
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(one("nope\n"));
  EXPECT_EQ(cap.count_containing("app.sock 未知命令: nope"), util::log::kDefaultBurst);
  // The repeats left out are counted in the next line written.
  util::log::set_rate_limit(2, 50ms);
  bool summed = tvltest::app::poll_until(
      [&] {
        one("nope\n");
        return cap.count_containing("条同类日志未记录") > 0;
      },
      10s);
  util::log::set_rate_limit(util::log::kDefaultBurst, util::log::kDefaultWindow);
  EXPECT_TRUE(summed);
}

TEST(SingleInstance, OpenConnectionWithoutLineBreakIsDroppedSilently) {
  util::log::Capture cap;
  auto t0 = std::chrono::steady_clock::now();
  auto r = feed("show", false, ConnLimits{200ms, 3000ms, 8192});
  EXPECT_FALSE(r.delivered);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_TRUE(cap.lines().empty());
}

TEST(SingleInstance, ATricklingClientGetsAFewSecondsInAll) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto [tx, rx] = util::channel<Incoming>();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // One byte well inside the idle limit each time, never a line break.
    while (!stop) {
      if (::send(sv[1], "s", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(handle_conn(sv[0], tx, ConnLimits{2000ms, 600ms, 8192}));
  auto took = std::chrono::steady_clock::now() - t0;
  stop = true;
  writer.join();
  ::close(sv[1]);
  EXPECT_GE(took, 550ms);  // poll counts whole milliseconds
  EXPECT_LT(took, 5000ms);
}

TEST(SingleInstance, GoneReceiverDeliversNothing) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto [tx, rx] = util::channel<Incoming>();
  rx.close();
  ASSERT_EQ(::write(sv[1], "show\n", 5), 5);
  EXPECT_FALSE(handle_conn(sv[0], tx));
  ::close(sv[1]);
}

struct Home {
  tvltest::TempDir dir{"guard"};
  std::string data = dir.path() + "/data";
  std::string sock = data + "/app.sock";
};

TEST(SingleInstance, FirstBindsOwnerOnlySecondInProcessHandsOver) {
  Home h;
  auto first = acquire_or_hand_over(h.data, h.sock);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(std::holds_alternative<Acquired>(*first));
  auto& acq = std::get<Acquired>(*first);
  struct stat st {};
  ASSERT_EQ(::lstat(h.sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(h.data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A wake-up before the GUI is up waits in the channel; none is asked to repaint.
  auto second = acquire_or_hand_over(h.data, h.sock);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_TRUE(acq.incoming.recv_timeout(10s));

  // Once the context is set, a wake-up asks for a repaint. The listener
  // asks after it has queued the wake-up, so its request may come after the
  // test has seen the wake-up, and even after the test has ended: the count
  // lives as long as the listener may touch it.
  auto repaints = std::make_shared<std::atomic<int>>(0);
  EXPECT_TRUE(acq.guard.ctx->set([repaints] { ++*repaints; }));
  EXPECT_FALSE(acq.guard.ctx->set([] {}));
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*acquire_or_hand_over(h.data, h.sock)));
  EXPECT_TRUE(acq.incoming.recv_timeout(10s));
  EXPECT_TRUE(tvltest::app::poll_until([&] { return repaints->load() >= 1; }, 10s));
}

// The hand-over is part of the day's record: a second launch says at Info
// that it woke the first and leaves, whether the first held the lock or
// only answered on the socket (one started before the lock was taken).
TEST(SingleInstance, AHandOverIsLoggedAtInfo) {
  const std::string line = "[INFO] 已有实例在运行(app.sock 可连),发送唤起命令后退出";
  {
    Home h;
    auto first = acquire_or_hand_over(h.data, h.sock);
    ASSERT_TRUE(first && std::holds_alternative<Acquired>(*first));
    util::log::Capture cap;
    auto second = acquire_or_hand_over(h.data, h.sock);
    ASSERT_TRUE(second && std::holds_alternative<HandedOver>(*second));
    EXPECT_EQ(cap.count_containing(line), 1u);
  }
  {
    Home h;
    ASSERT_TRUE(util::fs::create_dirs(h.data, 0700));
    auto listener = util::unix_socket::bind_listen(*util::unix_socket::address(h.sock));
    ASSERT_TRUE(listener);
    util::log::Capture cap;
    auto second = acquire_or_hand_over(h.data, h.sock);
    ASSERT_TRUE(second && std::holds_alternative<HandedOver>(*second));
    EXPECT_EQ(cap.count_containing(line), 1u);
  }
}

// A socket file nobody listens on, as a crashed instance leaves it.
void leave_stale_socket(const std::string& path) {
  auto addr = util::unix_socket::address(path);
  auto l = util::unix_socket::bind_listen(*addr);
  ASSERT_TRUE(l);
}

TEST(SingleInstance, StaleSocketIsReplaced) {
  Home h;
  ASSERT_TRUE(util::fs::create_dirs(h.data, 0700));
  leave_stale_socket(h.sock);
  util::log::Capture cap;
  auto r = acquire_or_hand_over(h.data, h.sock);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(std::holds_alternative<Acquired>(*r));
  EXPECT_EQ(cap.count_containing("[WARN] app.sock 陈旧(无可连实例),清理后重绑"), 1u);
  // And it answers.
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*acquire_or_hand_over(h.data, h.sock)));
  EXPECT_TRUE(std::get<Acquired>(*r).incoming.recv_timeout(10s));
}

TEST(SingleInstance, SomethingElseInTheSocketsPlaceIsNeverRemoved) {
  Home h;
  ASSERT_TRUE(util::fs::create_dirs(h.data, 0700));
  std::ofstream(h.sock) << "precious";
  auto r = acquire_or_hand_over(h.data, h.sock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "清理陈旧 app.sock 失败");
  EXPECT_EQ(*util::fs::read_file(h.sock), "precious");
}

TEST(SingleInstance, AnUnsafeDataFolderIsRefusedAsItIsAndNothingIsMadeInIt) {
  struct Case {
    unsigned mode;
    uid_t owner;  // 0: ours
    bool refused;
  };
  std::vector<Case> cases = {{0777, 0, true}, {0770, 0, true}, {0702, 0, true}, {0750, 0, false}, {0700, 0, false}};
  if (::geteuid() == 0) cases.push_back({0700, 65534, true});  // another user's folder
  for (const auto& c : cases) {
    Home h;
    ASSERT_TRUE(util::fs::create_dirs(h.data, 0700));
    ASSERT_EQ(::chmod(h.data.c_str(), c.mode), 0);
    if (c.owner) { ASSERT_EQ(::chown(h.data.c_str(), c.owner, c.owner), 0); }
    auto r = acquire_or_hand_over(h.data, h.sock);
    struct stat st {};
    ASSERT_EQ(::stat(h.data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << std::oct << c.mode;  // never made acceptable
    if (!c.refused) {
      EXPECT_TRUE(r) << std::oct << c.mode;
      continue;
    }
    ASSERT_FALSE(r) << std::oct << c.mode;
    EXPECT_NE(r.error().to_string().find("拒绝使用"), std::string::npos) << r.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(h.data + "/app.lock")) << std::oct << c.mode;
    EXPECT_FALSE(std::filesystem::exists(h.sock)) << std::oct << c.mode;
  }
}

TEST(SingleInstance, SlowClientsDelayNoLaunch) {
  Home h;
  auto r = acquire_or_hand_over(h.data, h.sock);
  ASSERT_TRUE(r);
  auto& acq = std::get<Acquired>(*r);
  // Connected and silent: each is dropped only after the idle limit.
  auto addr = util::unix_socket::address(h.sock);
  std::vector<util::fs::Fd> slow;
  for (int i = 0; i < 5; ++i) {
    util::fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(fd.get(), addr->get(), addr->len), 0);
    ASSERT_EQ(::send(fd.get(), "s", 1, MSG_NOSIGNAL), 1);
    slow.push_back(std::move(fd));
  }
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*acquire_or_hand_over(h.data, h.sock)));
  ASSERT_TRUE(acq.incoming.recv_timeout(30s));
  // Served while every slow client still waits for its limit: none of
  // their connections has been closed yet.
  for (const auto& fd : slow) {
    pollfd p{fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
  }
}

TEST(SingleInstance, NoHandOverThroughALinkOrToAnotherUsersListener) {
  Home h;
  ASSERT_TRUE(util::fs::create_dirs(h.data, 0700));
  // Someone's listening socket elsewhere, and app.sock a link to it.
  tvltest::TempDir other("guard-other");
  const std::string elsewhere = other.file("s");
  auto l = util::unix_socket::bind_listen(*util::unix_socket::address(elsewhere));
  ASSERT_TRUE(l);
  ASSERT_EQ(::symlink(elsewhere.c_str(), h.sock.c_str()), 0);
  auto r = acquire_or_hand_over(h.data, h.sock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "清理陈旧 app.sock 失败");
  EXPECT_NE(r.error().to_string().find("不是 socket,拒绝交接"), std::string::npos) << r.error().to_string();
  // Nothing reached the other listener, and the link is left alone.
  pollfd p{l->get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(h.sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // With the link also in the lock holder's place, the same.
  util::fs::Fd lock(::open((h.data + "/app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  auto locked = acquire_or_hand_over(h.data, h.sock);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().outermost(), "连接已有实例失败");
}

TEST(SingleInstance, NoHandOverToAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Home h;
  ASSERT_TRUE(util::fs::create_dirs(h.data, 0700));
  // Our socket file, but listened on by a process of another user.
  auto addr = util::unix_socket::address(h.sock);
  util::fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(fd.get(), addr->get(), addr->len), 0);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    if (::listen(fd.get(), 8) != 0) ::_exit(11);
    (void)!::write(ready[1], "r", 1);
    char c;
    (void)!::read(done[0], &c, 1);  // until the parent is done
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto r = acquire_or_hand_over(h.data, h.sock);
  (void)!::write(done[1], "x", 1);
  int st = 0;
  ::waitpid(pid, &st, 0);
  for (int p : {ready[0], ready[1], done[0], done[1]}) ::close(p);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("的监听方不是当前用户的进程,拒绝交接"), std::string::npos) << r.error().to_string();
}

TEST(SingleInstance, MissingDataDirectoryParentFailsWithContext) {
  tvltest::TempDir dir("guard");
  std::ofstream(dir.file("file")) << "";
  auto r = acquire_or_hand_over(dir.file("file") + "/data", dir.file("file") + "/data/app.sock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "创建数据目录失败");
}

TEST(SingleInstance, ConnectionsFromAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Home h;
  auto r = acquire_or_hand_over(h.data, h.sock);
  ASSERT_TRUE(r);
  auto& acq = std::get<Acquired>(*r);
  // Open the way so that only the peer check stands between the two.
  ASSERT_EQ(::chmod(h.dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(h.data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(h.sock.c_str(), 0666), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto addr = util::unix_socket::address(h.sock);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, addr->get(), addr->len) != 0) ::_exit(11);
    // The server may already have closed it: no signal for that.
    (void)!::send(fd, "show\n", 5, MSG_NOSIGNAL);
    char c;
    (void)!::read(fd, &c, 1);  // the server closes it
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  EXPECT_FALSE(acq.incoming.recv_timeout(500ms));
}

TEST(SingleInstance, TwoRealProcesses) {
  tvltest::TempDir home("guard2");
  auto env = tvltest::app::environment_with({"HOME=" + home.path()}, {"TVL_TRACE_GUI"});
  tvltest::app::Child first(GUARD_PROBE_BIN, {}, env, home.file("1.out"), home.file("1.err"));
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(tvltest::app::poll_until([&] { return first.out() == "ready\n"; }, 30s)) << first.err();

  tvltest::app::Child second(GUARD_PROBE_BIN, {}, env, home.file("2.out"), home.file("2.err"));
  auto code = second.wait(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(second.out(), "");
  // What it did, at Info, and nothing more.
  EXPECT_EQ(second.err(), "[INFO] 已有实例在运行(app.sock 可连),发送唤起命令后退出\n");

  auto code1 = first.wait(30s);
  ASSERT_TRUE(code1);
  EXPECT_EQ(*code1, 0);
  EXPECT_EQ(first.out(), "ready\nshow\n");
}

TEST(SingleInstance, AKilledInstanceLeavesASocketTheNextOneReplaces) {
  tvltest::TempDir home("guard3");
  auto env = tvltest::app::environment_with({"HOME=" + home.path()}, {"TVL_TRACE_GUI"});
  {
    tvltest::app::Child first(GUARD_PROBE_BIN, {}, env, home.file("1.out"), home.file("1.err"));
    ASSERT_TRUE(tvltest::app::poll_until([&] { return first.out() == "ready\n"; }, 30s));
  }  // killed with SIGKILL: the socket file stays
  tvltest::app::Child next(GUARD_PROBE_BIN, {}, env, home.file("2.out"), home.file("2.err"));
  ASSERT_TRUE(tvltest::app::poll_until([&] { return next.out() == "ready\n"; }, 30s)) << next.err();
  EXPECT_NE(next.err().find("app.sock 陈旧(无可连实例),清理后重绑"), std::string::npos);
}

}  // namespace
