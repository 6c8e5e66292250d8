#include "app/single_instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/logger/logger.h"
#include "app/text.h"
#include "client/paths.h"
#include "util/debug_form.h"
#include "util/fs.h"
#include "util/paths.h"
#include "util/thread_name.h"
#include "util/unix_socket.h"
#include "util/utf8.h"

namespace tovalo_app::single_instance {
namespace {

using Clock = std::chrono::steady_clock;
using util::log::Level;
constexpr std::string_view kTarget = "tovalo_app::single_instance";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Why a launch did not hand over to the socket's listener.
enum class HandOver { Done, NoListener, NotOurs };

struct SendResult {
  HandOver outcome;
  int err = 0;  // NoListener: the connect's errno
  std::string why;  // NotOurs: what was wrong
};

// Connects and writes "show\n" (a failed write is ignored), but only to
// an instance of ours: the path must be a socket itself (connect follows
// a link to any listening socket, which would then take every launch's
// hand-over and leave the user with no window), owned by this user, and
// the process listening on it must run as this user.
SendResult send_show(const util::unix_socket::Address& addr, const std::string& socket_path) {
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) != 0) return {HandOver::NoListener, errno, {}};
  if (!S_ISSOCK(st.st_mode)) return {HandOver::NotOurs, 0, fmt::format("{} 不是 socket", util::debug_str(socket_path))};
  if (st.st_uid != ::geteuid())
    return {HandOver::NotOurs, 0, fmt::format("{} 的属主是 uid {},不是当前用户", util::debug_str(socket_path), st.st_uid)};
  util::fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {HandOver::NoListener, errno, {}};
  if (::connect(fd.get(), addr.get(), addr.len) != 0) return {HandOver::NoListener, errno, {}};
  if (!util::unix_socket::peer_is_same_user(fd.get()))
    return {HandOver::NotOurs, 0, fmt::format("{} 的监听方不是当前用户的进程", util::debug_str(socket_path))};
  (void)::send(fd.get(), "show\n", 5, MSG_NOSIGNAL);
  return {HandOver::Done, 0, {}};
}

util::Error not_ours(const SendResult& r, std::string context) {
  return util::Error(r.why + ",拒绝交接").context(std::move(context));
}

// Connections in hand at once. Each one ends within the connection's
// limits; past this many, new ones are closed at once rather than queued
// behind the slow.
constexpr unsigned kMaxConnections = 64;

void serve_conn(int c, util::Sender<Incoming> sender, std::shared_ptr<ContextCell> ctx,
                std::shared_ptr<std::atomic<unsigned>> busy) {
  try {
    if (handle_conn(c, sender)) ctx->request_repaint();
  } catch (const std::exception& e) {
    log_to(Level::Warn, kTarget, "app.sock 连接处理异常: {}", e.what());
  } catch (...) {
    log_to(Level::Warn, kTarget, "app.sock 连接处理异常");
  }
  busy->fetch_sub(1);
}

void listen_loop(util::fs::Fd listener, util::Sender<Incoming> sender, std::shared_ptr<ContextCell> ctx) {
  util::set_current_thread_name("app-sock");
  auto busy = std::make_shared<std::atomic<unsigned>>(0);
  for (;;) {
    try {
      int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Out of descriptors and the like: do not spin while it lasts.
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (!util::unix_socket::peer_is_same_user(c)) {
        ::close(c);
        log_to(Level::Warn, kTarget, "app.sock 拒绝了其他用户的连接");
        continue;
      }
      // Each connection on its own short-lived thread: one that dribbles
      // its line, or sends none, must not hold up a launch behind it.
      if (busy->fetch_add(1) >= kMaxConnections) {
        busy->fetch_sub(1);
        ::close(c);
        log_to(Level::Warn, kTarget, "app.sock 同时连接数已达上限({}),关闭新连接", kMaxConnections);
        continue;
      }
      try {
        std::thread(serve_conn, c, sender, ctx, busy).detach();
      } catch (...) {
        busy->fetch_sub(1);
        ::close(c);
        throw;
      }
    } catch (const std::exception& e) {
      log_to(Level::Warn, kTarget, "app.sock 连接处理异常: {}", e.what());
    } catch (...) {
      log_to(Level::Warn, kTarget, "app.sock 连接处理异常");
    }
  }
}

}  // namespace

bool ContextCell::set(std::function<void()> request_repaint) {
  std::lock_guard lock(mu_);
  if (repaint_) return false;
  repaint_ = std::move(request_repaint);
  return true;
}

bool ContextCell::request_repaint() const {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    f = repaint_;
  }
  if (!f) return false;
  f();
  return true;
}

bool handle_conn(int raw_fd, const util::Sender<Incoming>& sender, const ConnLimits& limits) {
  util::fs::Fd fd(raw_fd);
  const auto deadline = Clock::now() + limits.total;
  std::string line;
  char buf[1024];
  bool complete = false;
  while (!complete) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min(left, limits.idle).count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;  // idle or out of time: dropped silently
    size_t room = std::min(sizeof buf, limits.max_line - line.size());
    ssize_t n = ::recv(fd.get(), buf, room, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;  // end of stream ends the line
    std::string_view got(buf, static_cast<size_t>(n));
    if (size_t nl = got.find('\n'); nl != std::string_view::npos) {
      got = got.substr(0, nl + 1);
      complete = true;
    }
    line.append(got);
    if (!complete && line.size() >= limits.max_line) return false;  // too long for a command
  }
  if (!util::is_valid_utf8(line)) return false;
  std::string_view cmd = trim(line);
  if (cmd.empty()) return false;
  if (cmd == "show") return sender.send_folded(Incoming{});
  // Any program of the user's can send these as fast as it likes.
  util::log::log_limited(Level::Warn, kTarget, "app.sock 未知命令: {}", text::printable(cmd));
  return false;
}

util::Result<std::variant<Acquired, HandedOver>> acquire_or_hand_over(const std::string& data_dir,
                                                                      const std::string& socket_path) {
  using Out = std::variant<Acquired, HandedOver>;
  // The daemon's rule, before anything is made or opened in the folder (a
  // missing one is made 0700; an existing one is left as it is): one that
  // another user owns or may write to could hold their app.lock, app.sock
  // or settings, and is refused, never tightened into acceptability.
  if (auto d = util::fs::create_dirs(data_dir, 0700); !d)
    return util::fail(std::move(d.error()).context("创建数据目录失败"));
  if (auto p = client::DaemonPaths{data_dir}.check_private(); !p) return util::fail(std::move(p.error()));
  auto addr = util::unix_socket::address(socket_path);
  if (!addr) return util::fail(std::move(addr.error()).context("绑定 app.sock 失败"));

  // The lock, not the socket, decides who is first: two launches at once
  // cannot both find the socket stale and bind it in turn.
  const std::string lock_path = util::paths::join(data_dir, "app.lock");
  util::fs::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return util::fail(util::last_os_error().context("打开 app.lock 失败"));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return util::fail(util::last_os_error().context("锁定 app.lock 失败"));
    // The holder may still be starting: give it a moment to bind.
    const auto until = Clock::now() + std::chrono::seconds(3);
    for (;;) {
      auto sent = send_show(*addr, socket_path);
      if (sent.outcome == HandOver::Done) {
        log_to(Level::Info, kTarget, "已有实例在运行(app.sock 可连),发送唤起命令后退出");
        return Out(HandedOver{});
      }
      if (sent.outcome == HandOver::NotOurs) return util::fail(not_ours(sent, "连接已有实例失败"));
      if (Clock::now() >= until) return util::fail("已有实例持有 app.lock,但 app.sock 无法连接");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  auto listener = util::unix_socket::bind_listen(*addr);
  if (!listener) {
    if (listener.error().os_code() != EADDRINUSE)
      return util::fail(std::move(listener.error()).context("绑定 app.sock 失败"));
    auto sent = send_show(*addr, socket_path);
    if (sent.outcome == HandOver::Done) {
      log_to(Level::Info, kTarget, "已有实例在运行(app.sock 可连),发送唤起命令后退出");
      return Out(HandedOver{});
    }
    // Neither handed over to nor removed: it is not ours to clear.
    if (sent.outcome == HandOver::NotOurs) return util::fail(not_ours(sent, "清理陈旧 app.sock 失败"));
    const int err = sent.err;
    if (err == ECONNREFUSED) {
      log_to(Level::Warn, kTarget, "app.sock 陈旧(无可连实例),清理后重绑");
      if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
        return util::fail(util::last_os_error().context("清理陈旧 app.sock 失败"));
    } else if (err != ENOENT) {
      // Not refused (no permission, not a socket, ...): nothing is removed.
      return util::fail(util::Error::os(err).context("清理陈旧 app.sock 失败"));
    }
    listener = util::unix_socket::bind_listen(*addr);
    if (!listener) return util::fail(std::move(listener.error()).context("重绑 app.sock 失败"));
  }
  ::chmod(socket_path.c_str(), 0600);

  auto [tx, rx] = util::channel<Incoming>();
  auto ctx = std::make_shared<ContextCell>();
  std::thread::id id;
  try {
    std::thread t(listen_loop, std::move(*listener), std::move(tx), ctx);
    id = t.get_id();
    t.detach();
  } catch (const std::exception& e) {
    return util::fail(util::Error(e.what()).context("启动 app.sock 监听线程失败"));
  }
  lock.release();  // held until the process ends; close-on-exec keeps it from children
  return Out(Acquired{SingleInstance{std::move(ctx), id}, std::move(rx)});
}

util::Result<Acquired> acquire(const std::string& data_dir, const std::string& socket_path) {
  auto r = acquire_or_hand_over(data_dir, socket_path);
  if (!r) return util::fail(std::move(r.error()));
  if (std::holds_alternative<HandedOver>(*r)) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return std::move(std::get<Acquired>(*r));
}

}  // namespace tovalo_app::single_instance
