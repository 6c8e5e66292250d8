#include "daemon/server.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <deque>
#include <thread>
#include <unordered_map>

#include "daemon/cold_start.h"
#include "daemon/dispatch.h"
#include "daemon/rescan.h"
#include "daemon/request_threads.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/thread_name.h"
#include "util/unix_socket.h"

namespace tovalo::daemon {
namespace {

std::atomic<unsigned> g_connections{0};

// The connections whose answers are being written, oldest first. A client
// that sends a request and never reads holds its answering thread for the
// whole write time-out; at the cap, the oldest such write is cut off so
// that a working client still gets its answer.
class Writers {
 public:
  void begin(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
  }
  // Before the descriptor is closed: until then a cut-off cannot reach
  // another connection that got its number.
  void end(int fd) {
    std::lock_guard lock(mu_);
    if (auto it = std::find(fds_.begin(), fds_.end(), fd); it != fds_.end()) fds_.erase(it);
  }
  // Shuts the oldest write down (its thread then ends at once); false when
  // no answer is being written.
  bool cut_oldest() {
    std::lock_guard lock(mu_);
    if (fds_.empty()) return false;
    ::shutdown(fds_.front(), SHUT_RDWR);
    fds_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::deque<int> fds_;
};

Writers& writers() {
  static Writers* w = new Writers;  // never destroyed: answering threads may outlive main
  return *w;
}

bool someone_listens(const util::unix_socket::Address& addr) {
  util::fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return ::connect(fd.get(), addr.get(), addr.len) == 0;
}

util::Status answer(int fd, const protocol::Request& req, EngineState& state, const client::DaemonPaths& paths,
                    bool& stopped) {
  bool is_stop = std::holds_alternative<protocol::request::Stop>(req) &&
                 std::get<protocol::request::Stop>(req).v == protocol::kProtocolVersion;
  protocol::Response resp = dispatch(req, state, paths);
  std::string body = encode_fitting(std::move(resp));
  writers().begin(fd);
  auto w = protocol::write_response_body(fd, body, protocol::Clock::now() + kWriteTimeout);
  writers().end(fd);
  stopped = is_stop;
  if (!w) return util::fail(std::move(w.error()));
  return {};
}

// Answers one request whose frame the reader has taken in whole.
void answer_request(util::fs::Fd conn, std::string body, EngineState& state, const client::DaemonPaths& paths) {
  bool stopped = false;
  try {
    auto req = protocol::decode_request(body);
    body = std::string();
    if (!req) {
      util::log::warn("连接处理失败: {}", std::move(req.error()).context("解码请求失败").to_string());
    } else if (auto r = answer(conn.get(), *req, state, paths, stopped); !r) {
      util::log::warn("连接处理失败: {}", r.error().to_string());
    }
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

// A connection whose request frame is still coming in.
struct Reading {
  util::fs::Fd fd;
  std::chrono::steady_clock::time_point deadline;
  uint64_t serial = 0;
  unsigned char head[4] = {};
  size_t head_got = 0;
  bool have_len = false;
  uint32_t len = 0;
  // Grows with what arrives, never to the announced length at once: a
  // thousand clients announcing a large frame cost only what they send.
  std::string body;
};

// The daemon's one reader: waits on the listening socket and on every
// connection still sending its request, takes in whatever bytes are there,
// and hands each complete request to an answering thread: one waiting
// from an earlier request, or a new one when every thread is busy.
class Reader {
 public:
  Reader(int listener, std::shared_ptr<EngineState> state, client::DaemonPaths paths)
      : listener_(listener), state_(std::move(state)), paths_(std::move(paths)) {}

  util::Status run() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return util::fail(util::last_os_error().context("创建事件监听失败"));
    if (!watch(listener_)) return util::fail(util::last_os_error().context("创建事件监听失败"));
    epoll_event events[256];
    for (;;) {
      const int n = ::epoll_wait(epoll_.get(), events, 256, wait_ms());
      if (n < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener_) {
          accept_all();
        } else {
          take_in(fd);
        }
      }
      expire();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  bool watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  int wait_ms() {
    while (!order_.empty()) {
      auto it = reading_.find(order_.front().second);
      if (it != reading_.end() && it->second.serial == order_.front().first) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(it->second.deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 1000));
      }
      order_.pop_front();
    }
    // No request is being read, so no deadline: an idle daemon sleeps
    // until a client connects.
    return -1;
  }

  // Closes the connection without an answer (the client sees it closed).
  void drop(int fd, const std::string& why) {
    auto it = reading_.find(fd);
    if (it == reading_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    reading_.erase(it);
    if (!why.empty()) util::log::warn("连接处理失败: {}", why);
  }

  // Closes the connection that has waited longest; false when none waits.
  bool drop_oldest(const char* why) {
    while (!order_.empty()) {
      auto [serial, fd] = order_.front();
      order_.pop_front();
      auto it = reading_.find(fd);
      if (it == reading_.end() || it->second.serial != serial) continue;
      drop(fd, why);
      return true;
    }
    return false;
  }

  void accept_all() {
    for (;;) {
      util::fs::Fd conn(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the oldest waiting connection makes room,
        // else the listener would stay ready and the loop spin.
        if ((errno == EMFILE || errno == ENFILE) && drop_oldest("描述符不足,关闭等待最久的连接")) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      // The stop request's thread ends the process once its answer is out.
      if (state_->shutdown.load()) continue;
      if (!util::unix_socket::peer_is_same_user(conn.get())) {
        util::log::warn("拒绝其他用户的连接");
        continue;
      }
      if (reading_.size() >= kMaxReading) drop_oldest("等待中的连接数已达上限,关闭等待最久的连接");
      const int fd = conn.get();
      if (!watch(fd)) {
        util::log::warn("连接处理失败: {}", util::last_os_error().to_string());
        continue;
      }
      Reading r;
      r.fd = std::move(conn);
      r.deadline = Clock::now() + kRequestDeadline;
      r.serial = ++serial_;
      order_.emplace_back(r.serial, fd);
      reading_.emplace(fd, std::move(r));
    }
  }

  void take_in(int fd) {
    auto it = reading_.find(fd);
    if (it == reading_.end()) return;
    Reading& r = it->second;
    char buf[65536];
    for (;;) {
      size_t want = sizeof buf;
      if (!r.have_len) {
        want = 4 - r.head_got;
      } else {
        want = std::min<size_t>(want, r.len - r.body.size());
      }
      if (want == 0) break;
      ssize_t n = ::read(fd, buf, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        drop(fd, util::last_os_error().to_string());
        return;
      }
      if (n == 0) {
        drop(fd, "failed to fill whole buffer");
        return;
      }
      if (!r.have_len) {
        std::memcpy(r.head + r.head_got, buf, static_cast<size_t>(n));
        r.head_got += static_cast<size_t>(n);
        if (r.head_got < 4) continue;
        r.len = uint32_t{r.head[0]} | uint32_t{r.head[1]} << 8 | uint32_t{r.head[2]} << 16 | uint32_t{r.head[3]} << 24;
        r.have_len = true;
        if (r.len > protocol::kMaxFrameLen) {
          drop(fd, fmt::format("消息超限({} 字节)", r.len));
          return;
        }
      } else {
        r.body.append(buf, static_cast<size_t>(n));
      }
    }
    // The whole frame is in; bytes after it are never read.
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    util::fs::Fd conn = std::move(r.fd);
    std::string body = std::move(r.body);
    reading_.erase(it);
    if (g_connections.fetch_add(1) >= kMaxConnections) {
      // The cut-off write's thread ends at once and gives its place back;
      // until then this one runs beside it, one over the cap.
      if (!writers().cut_oldest()) {
        g_connections.fetch_sub(1);
        util::log::warn("连接数已达上限({}),关闭新连接", kMaxConnections);
        return;
      }
      util::log::warn("连接数已达上限({}),中断写得最久的回复(对端未读取)", kMaxConnections);
    }
    bool started = false;
    try {
      started = answerers_.run([conn = std::move(conn), body = std::move(body), state = state_, paths = paths_]() mutable {
        answer_request(std::move(conn), std::move(body), *state, paths);
      });
    } catch (...) {
      // No memory for the job: as if no thread could start.
    }
    if (!started) {
      g_connections.fetch_sub(1);
      util::log::warn("连接线程创建失败,关闭连接");
    }
  }

  void expire() {
    const auto now = Clock::now();
    while (!order_.empty()) {
      auto [serial, fd] = order_.front();
      auto it = reading_.find(fd);
      if (it == reading_.end() || it->second.serial != serial) {
        order_.pop_front();
        continue;
      }
      if (it->second.deadline > now) return;
      order_.pop_front();
      drop(fd, util::Error::os(ETIMEDOUT).to_string());
    }
  }

  int listener_;
  std::shared_ptr<EngineState> state_;
  client::DaemonPaths paths_;
  util::fs::Fd epoll_;
  std::unordered_map<int, Reading> reading_;
  // (serial, descriptor) in accept order, which is also deadline order;
  // entries of connections already gone are skipped when met.
  std::deque<std::pair<uint64_t, int>> order_;
  uint64_t serial_ = 0;
  RequestThreads answerers_{kAnswererIdle, kAnswerersKept};
};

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
  return answer(fd, *req, state, paths, stopped);
}

void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// A background `tovalo start` hands the daemon the write end of a pipe
// (its number in TVL_START_FD) and reports the start only once a byte
// arrives there; a daemon that fails before its socket answers closes it by
// exiting. Taken before any thread starts, and kept from whatever the
// daemon itself runs, so that nothing else holds the caller's wait open.
int take_start_pipe() {
  const char* v = std::getenv("TVL_START_FD");
  if (!v) return -1;
  char* end = nullptr;
  long fd = std::strtol(v, &end, 10);
  bool valid = end != v && *end == '\0' && fd > 2 && fd < 1024;
  ::unsetenv("TVL_START_FD");
  // A name left in the environment of a start by hand may point at any
  // descriptor: only a pipe is written to.
  struct stat st {};
  if (!valid || ::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  if (::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) return -1;
  return static_cast<int>(fd);
}

void announce_started(int start_pipe) {
  if (start_pipe < 0) return;
  const char byte = '1';
  while (::write(start_pipe, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(start_pipe);
}

util::Status serve(const client::DaemonPaths& paths) {
  const int start_pipe = take_start_pipe();
  util::memory::use_few_arenas();
  util::memory::map_big_blocks();
  // A folder someone else can write to may hold a planted index, log or
  // socket: refused, as it is, before anything is read or created in it.
  if (auto st = paths.check_private(); !st) return st;
  if (auto st = util::fs::create_dirs(paths.data_dir, 0700); !st)
    return util::fail(std::move(st.error()).context("创建数据目录失败"));
  init_logger(paths.log_file());
  raise_descriptor_limit();

  auto addr = util::unix_socket::address(paths.socket());
  if (!addr) return util::fail(std::move(addr.error()).context("绑定 socket 失败"));

  // One daemon per data directory: the lock is held for the process's life,
  // so two starts at once cannot both clear and bind the socket.
  std::string lock_path = paths.lock_file();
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
  // Connections queue on the listening socket from here on, so a client
  // the caller starts next is answered.
  announce_started(start_pipe);

  auto state = std::make_shared<EngineState>();
  // A thread of its own, named as the long-lived ones are. Not a follower:
  // it ends once the loops it starts run, and those are followers
  // themselves.
  auto cold = util::start_long_thread("cold-start", [state, paths] {
    start_or_fall_back(*state, paths, [&] { return cold_start(state, paths); });
  });
  if (!cold) return util::fail(std::move(cold.error()));

  int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return util::fail(util::last_os_error().context("绑定 socket 失败"));
  Reader reader(listener->get(), state, paths);
  return reader.run();
}

}  // namespace tovalo::daemon
