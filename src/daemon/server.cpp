#include "daemon/server.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "daemon/cold_start.h"
#include "daemon/dispatch.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "util/log.h"
#include "util/unix_socket.h"

namespace tovalo::daemon {
namespace {

std::atomic<unsigned> g_connections{0};

bool someone_listens(const util::unix_socket::Address& addr) {
  util::fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return ::connect(fd.get(), addr.get(), addr.len) == 0;
}

void connection_thread(util::fs::Fd conn, std::shared_ptr<EngineState> state, client::DaemonPaths paths) {
  bool stopped = false;
  try {
    auto r = handle_conn(conn.get(), *state, paths, stopped);
    if (!r) util::log::warn("连接处理失败: {}", r.error().to_string());
  } catch (const std::exception& e) {
    util::log::warn("连接处理失败: {}", e.what());
  } catch (...) {
    util::log::warn("连接处理失败: 未知异常");
  }
  // Only the stop request ends the process, and only after its answer is
  // out; other threads finishing meanwhile just end.
  if (stopped) ::_exit(0);
  conn.reset();
  g_connections.fetch_sub(1);
}

}  // namespace

std::string encode_fitting(protocol::Response resp) {
  std::string body = protocol::encode_response_body(resp);
  if (body.size() <= protocol::kMaxFrameLen) return body;
  if (auto* q = std::get_if<protocol::response::Query>(&resp)) {
    while (body.size() > protocol::kMaxFrameLen && !q->entries.empty()) {
      q->entries.resize(q->entries.size() / 2);
      body = protocol::encode_response_body(resp);
    }
  } else if (auto* s = std::get_if<protocol::response::Status>(&resp)) {
    // Gaps are only a report: a shortened list beats an answer the client
    // must refuse. The client still sees how many it shows.
    while (body.size() > protocol::kMaxFrameLen && !s->gaps.empty()) {
      s->gaps.resize(s->gaps.size() / 2);
      body = protocol::encode_response_body(resp);
    }
  }
  return body;
}

util::Status handle_conn(int fd, EngineState& state, const client::DaemonPaths& paths, bool& stopped) {
  auto deadline = protocol::Clock::now() + kRequestDeadline;
  auto req = protocol::read_request(fd, deadline);
  if (!req) return util::fail(std::move(req.error()));
  bool is_stop = std::holds_alternative<protocol::request::Stop>(*req) &&
                 std::get<protocol::request::Stop>(*req).v == protocol::kProtocolVersion;
  protocol::Response resp = dispatch(*req, state, paths);
  std::string body = encode_fitting(std::move(resp));
  auto w = protocol::write_response_body(fd, body, protocol::Clock::now() + kWriteTimeout);
  stopped = is_stop;
  if (!w) return util::fail(std::move(w.error()));
  return {};
}

util::Status serve(const client::DaemonPaths& paths) {
  if (auto st = util::fs::create_dirs(paths.data_dir, 0700); !st)
    return util::fail(std::move(st.error()).context("创建数据目录失败"));
  init_logger(paths.log_file());

  auto addr = util::unix_socket::address(paths.socket());
  if (!addr) return util::fail(std::move(addr.error()).context("绑定 socket 失败"));

  // One daemon per data directory: the lock is held for the process's life,
  // so two starts at once cannot both clear and bind the socket.
  std::string lock_path = paths.data_dir + "/daemon.lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return util::fail(util::last_os_error().context("打开锁文件失败"));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err == EWOULDBLOCK) return util::fail("daemon 已在运行");
    return util::fail(util::Error::os(err).context("打开锁文件失败"));
  }

  auto listener = util::unix_socket::bind_listen(*addr);
  if (!listener) {
    if (listener.error().os_code() != EADDRINUSE)
      return util::fail(std::move(listener.error()).context("绑定 socket 失败"));
    if (someone_listens(*addr)) return util::fail("daemon 已在运行");
    struct stat st {};
    if (::lstat(paths.socket().c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
      return util::fail(util::Error(fmt::format("{} 不是 socket,拒绝删除", paths.socket())).context("清理 stale socket 失败"));
    if (::unlink(paths.socket().c_str()) != 0 && errno != ENOENT)
      return util::fail(util::last_os_error().context("清理 stale socket 失败"));
    listener = util::unix_socket::bind_listen(*addr);
    if (!listener) return util::fail(std::move(listener.error()));
  }
  ::chmod(paths.socket().c_str(), 0600);

  auto state = std::make_shared<EngineState>();
  try {
    std::thread([state, paths] {
      try {
        auto r = cold_start(state, paths);
        if (!r) util::log::error("冷启动失败: {}", r.error().to_string());
      } catch (const std::exception& e) {
        util::log::error("冷启动失败: {}", e.what());
      }
    }).detach();
  } catch (const std::exception& e) {
    return util::fail("冷启动线程创建失败: {}", e.what());
  }

  for (;;) {
    util::fs::Fd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (state->shutdown.load()) {
      // The stop request's thread ends the process once its answer is out.
      continue;
    }
    if (!conn) {
      // Out of descriptors or similar: do not spin while it lasts.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!util::unix_socket::peer_is_same_user(conn.get())) {
      util::log::warn("拒绝其他用户的连接");
      continue;
    }
    if (g_connections.fetch_add(1) >= kMaxConnections) {
      g_connections.fetch_sub(1);
      util::log::warn("连接数已达上限({}),关闭新连接", kMaxConnections);
      continue;
    }
    try {
      std::thread(connection_thread, std::move(conn), state, paths).detach();
    } catch (...) {
      g_connections.fetch_sub(1);
      util::log::warn("连接线程创建失败,关闭连接");
    }
  }
}

}  // namespace tovalo::daemon
