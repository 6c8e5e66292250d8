#include "client/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "protocol/frame.h"
#include "util/debug_form.h"
#include "util/unix_socket.h"

namespace client {
namespace {

using util::Error;
using util::fail;

bool set_timeout(int fd, int which, std::chrono::milliseconds ms) {
  // A zero timeval means "wait for ever"; the shortest real wait is 1 ms.
  auto total = std::max<int64_t>(ms.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(total / 1000);
  tv.tv_usec = static_cast<suseconds_t>((total % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, which, &tv, sizeof tv) == 0;
}

// What a call says when the daemon hangs up before a byte of its answer: a
// daemon refuses what it cannot decode that way, and what it cannot decode
// is most often a request from a newer command line than itself.
constexpr std::string_view kClosedUnanswered = "引擎未应答即关闭了连接(引擎可能比命令行旧,不认识此请求)";

// Whether the peer closed the connection without sending a byte: waits
// until the first byte or the end arrives, or the deadline passes, and
// looks without taking anything.
bool closed_unanswered(int fd, protocol::Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - protocol::Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char c;
    ssize_t got;
    do got = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    return got == 0;
  }
}

Error unexpected_response(const protocol::Response& resp) {
  return Error(fmt::format("意外响应: {}", protocol::debug_text(resp)));
}

// The one exchange of a call on a fresh connection. Nothing when no daemon
// could be reached.
util::Result<std::optional<protocol::Response>> exchange(const DaemonPaths& paths, const protocol::Request& req,
                                                         const CallOptions& options) {
  auto conn = connect(paths, options);
  if (!conn) return fail(std::move(conn.error()));
  if (!*conn) return std::optional<protocol::Response>();
  auto resp = call(**conn, req);
  if (!resp) return fail(std::move(resp.error()));
  return std::optional<protocol::Response>(std::move(*resp));
}

}  // namespace

std::string QueryError::debug() const {
  return fmt::format("QueryError {{ code: {}, message: {} }}",
                     code ? fmt::format("Some({})", util::debug_str(*code)) : std::string("None"),
                     util::debug_str(message));
}

util::Result<std::optional<UnixStream>> connect(const DaemonPaths& paths, const CallOptions& options) {
  auto addr = util::unix_socket::address(paths.socket());
  if (!addr) return fail(std::move(addr.error()));

  util::fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::optional<UnixStream>();

  // On Linux a blocking connect to a listener whose queue is full waits for
  // room for as long as the send time-out allows, then fails with EAGAIN:
  // that bounds the connect without a non-blocking dance.
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  if (!set_timeout(fd.get(), SO_SNDTIMEO, options.connect_timeout)) return std::optional<UnixStream>();
  for (;;) {
    if (::connect(fd.get(), addr->get(), addr->len) == 0) break;
    if (errno == EISCONN) break;
    if (errno != EINTR) return std::optional<UnixStream>();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !set_timeout(fd.get(), SO_SNDTIMEO, left)) return std::optional<UnixStream>();
  }

  if (!set_timeout(fd.get(), SO_RCVTIMEO, options.read_timeout) ||
      !set_timeout(fd.get(), SO_SNDTIMEO, options.write_timeout))
    return std::optional<UnixStream>();
  return std::optional<UnixStream>(UnixStream(std::move(fd), options));
}

util::Result<protocol::Response> call(UnixStream& stream, const protocol::Request& request) {
  using Clock = protocol::Clock;
  if (auto w = protocol::write_request(stream.fd(), request, Clock::now() + stream.options().write_timeout); !w)
    return fail(std::move(w.error()));
  if (stream.options().while_waiting) stream.options().while_waiting();
  const auto deadline = Clock::now() + stream.options().read_timeout;
  const bool unanswered = closed_unanswered(stream.fd(), deadline);
  auto resp = protocol::read_response(stream.fd(), deadline);
  if (!resp && unanswered) return fail(std::move(resp.error()).context(std::string(kClosedUnanswered)));
  return resp;
}

std::expected<QueryOutcome, QueryError> query(const DaemonPaths& paths, std::string_view text, uint32_t limit,
                                              std::optional<std::string> sort, bool desc,
                                              const CallOptions& options) {
  limit = std::min(limit, kMaxLimit);
  auto conn = connect(paths, options);
  if (!conn) return std::unexpected(QueryError{std::nullopt, conn.error().outermost()});
  if (!*conn) {
    if (options.while_waiting) options.while_waiting();
    auto offline = offline_query(paths, text, limit);
    if (!offline) return std::unexpected(QueryError{std::nullopt, offline.error().outermost()});
    return std::move(*offline);
  }

  protocol::request::Query req;
  req.query = std::string(text);
  req.limit = limit;
  req.sort = std::move(sort);
  if (desc) req.desc = true;
  auto resp = call(**conn, req);
  if (!resp) return std::unexpected(QueryError{std::nullopt, resp.error().outermost()});

  if (auto* q = std::get_if<protocol::response::Query>(&*resp)) {
    QueryOutcome out;
    out.entries = std::move(q->entries);
    out.total = q->total;
    out.elapsed_ms = q->elapsed_ms;
    out.stat_ms = q->stat_ms;
    out.sort_echo = std::move(q->sort_echo);
    return out;
  }
  if (auto* e = std::get_if<protocol::response::Error>(&*resp))
    return std::unexpected(QueryError{std::move(e->code), std::move(e->message)});
  return std::unexpected(QueryError{std::nullopt, unexpected_response(*resp).outermost()});
}

util::Result<std::optional<StatusReport>> status(const DaemonPaths& paths, const CallOptions& options) {
  auto resp = exchange(paths, protocol::request::Status{}, options);
  if (!resp) return fail(std::move(resp.error()));
  if (!*resp) return offline_status(paths);

  if (auto* s = std::get_if<protocol::response::Status>(&**resp)) {
    StatusReport r;
    r.state = std::move(s->state);
    r.gaps = std::move(s->gaps);
    r.index_file = std::move(s->index_file);
    r.built_at = s->built_at;
    r.entry_count = s->entry_count;
    r.io_error_count = s->io_error_count;
    r.unfollowed_count = s->unfollowed_count.value_or(0);
    r.offline = false;
    return std::optional<StatusReport>(std::move(r));
  }
  if (auto* e = std::get_if<protocol::response::Error>(&**resp)) return fail(Error(std::move(e->message)));
  return fail(unexpected_response(**resp));
}

bool lock_held(const DaemonPaths& paths) {
  util::fs::Fd fd(::open(paths.lock_file().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  // A shared lock taken and dropped at once. A daemon starting in that
  // very instant finds the lock taken, as it would have found the stopping
  // daemon's: only a start that races a stop can meet it.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

bool wait_for_lock_release(const DaemonPaths& paths, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!lock_held(paths)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

util::Result<uint32_t> stop(const DaemonPaths& paths, const CallOptions& options) {
  auto resp = exchange(paths, protocol::request::Stop{}, options);
  if (!resp) return fail(std::move(resp.error()));
  if (!*resp) return fail("daemon 未在运行(无需停止)");

  if (auto* s = std::get_if<protocol::response::Stop>(&**resp)) {
    // The answer goes out before the daemon's process ends, and the lock
    // lives as long as the process does.
    if (!wait_for_lock_release(paths, options.lock_release_timeout))
      return fail("daemon 已应答停止,但 {} 毫秒内未释放 {}", options.lock_release_timeout.count(), paths.lock_file());
    if (s->ok) return s->final_entry_count;
    return fail("daemon 已停止,但最终落盘失败(详情见数据目录 daemon.log)");
  }
  if (auto* e = std::get_if<protocol::response::Error>(&**resp)) return fail(Error(std::move(e->message)));
  return fail(unexpected_response(**resp));
}

util::Result<ExcludeOutcome> exclude(const DaemonPaths& paths, std::string_view action,
                                     std::optional<std::string> path, const CallOptions& options) {
  protocol::Request req;
  const bool reset = action == "reset";
  if (action == "add") {
    if (!path) return fail("用法: tovalo exclude add <绝对路径>");
    req = protocol::request::ExcludeAdd{protocol::kProtocolVersion, std::move(*path)};
  } else if (action == "remove") {
    if (!path) return fail("用法: tovalo exclude remove <已存在的排除项>");
    req = protocol::request::ExcludeRemove{protocol::kProtocolVersion, std::move(*path)};
  } else if (action == "list") {
    req = protocol::request::ExcludeList{};
  } else if (reset) {
    if (path) return fail("用法: tovalo exclude reset(无参数;恢复内置默认排除项)");
    req = protocol::request::ExcludeReset{};
  } else {
    return fail("未知动作 {}(可用: add/remove/list/reset)", action);
  }

  auto conn = connect(paths, options);
  if (!conn) return fail(std::move(conn.error()));
  if (!*conn) return fail("daemon 未在运行;排除变更需引擎在线,先执行 tovalo start");
  auto resp = call(**conn, req);
  if (!resp) {
    // An engine from before "exclude_reset" existed closes the connection
    // without an answer; say how to get one that knows it.
    if (reset)
      return fail("{};若引擎为旧版本,请停止并重新启动引擎(tovalo stop && tovalo start)", resp.error().to_string());
    return fail(std::move(resp.error()));
  }

  if (auto* x = std::get_if<protocol::response::Exclude>(&*resp))
    return ExcludeOutcome{x->ok, std::move(x->excluded), std::move(x->message)};
  if (auto* e = std::get_if<protocol::response::Error>(&*resp)) return fail(Error(std::move(e->message)));
  return fail(unexpected_response(*resp));
}

}  // namespace client
