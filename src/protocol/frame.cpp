#include "protocol/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "protocol/json.h"

namespace protocol {

namespace {

// Waits until `fd` is ready for `events` or the deadline passes.
util::Status wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return util::fail(util::Error::os(ETIMEDOUT));
      // Round up so a wait never ends just before the deadline and spins.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::last_os_error());
    }
    // Readiness includes hang-up and error: the following call reports them.
    if (n > 0) return {};
  }
}

uint32_t load_le32(const unsigned char b[4]) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

std::string encode_length(uint32_t len) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xFF);
  return out;
}

util::Result<std::string> encode(const Request& req) {
  if (auto s = check_request(req); !s) return util::fail(std::move(s.error()));
  std::string frame;
  frame.reserve(128);
  frame.append(4, '\0');
  write_json(frame, req);
  const auto len = static_cast<uint32_t>(frame.size() - 4);
  const std::string prefix = encode_length(len);
  frame.replace(0, 4, prefix);
  return frame;
}

std::string encode_response_body(const Response& resp) { return to_json(resp); }

util::Status read_exact(int fd, char* buf, size_t len, Deadline deadline) {
  size_t got = 0;
  while (got < len) {
    if (auto s = wait_ready(fd, POLLIN, deadline); !s) return s;
    const ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return util::fail(util::last_os_error());
    }
    if (n == 0) return util::fail(util::Error("failed to fill whole buffer", util::ErrorKind::Io, 0));
    got += static_cast<size_t>(n);
  }
  return {};
}

namespace {

// `first` then `second`, with as few writes as the socket takes: a frame's
// length and body leave in one, so the reader wakes once for both.
util::Status write_parts(int fd, std::string_view first, std::string_view second, Deadline deadline) {
  bool socket = true;
  while (!first.empty() || !second.empty()) {
    if (auto s = wait_ready(fd, POLLOUT, deadline); !s) return s;
    iovec parts[2];
    int count = 0;
    for (std::string_view part : {first, second})
      if (!part.empty()) parts[count++] = {const_cast<char*>(part.data()), part.size()};
    ssize_t n;
    if (socket) {
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = static_cast<size_t>(count);
      // MSG_DONTWAIT: poll said there is room, but maybe not for all of it;
      // a partial write returns instead of blocking past the deadline.
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = ::writev(fd, parts, count);
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return util::fail(util::last_os_error());
    }
    if (n == 0) return util::fail(util::Error("failed to write whole buffer", util::ErrorKind::Io, 0));
    size_t done = static_cast<size_t>(n);
    const size_t from_first = std::min(done, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(done - from_first);
  }
  return {};
}

}  // namespace

util::Status write_all(int fd, std::string_view data, Deadline deadline) {
  return write_parts(fd, data, {}, deadline);
}

util::Result<std::string> read_frame(int fd, Side side, Deadline deadline) {
  unsigned char head[4];
  if (auto s = read_exact(fd, reinterpret_cast<char*>(head), sizeof head, deadline); !s) {
    return util::fail(std::move(s.error()));
  }
  const uint32_t len = load_le32(head);
  if (len > kMaxFrameLen) {
    return util::fail(util::Error::invalid_input(
        side == Side::Daemon ? fmt::format("消息超限({} 字节)", len) : fmt::format("响应超限({} 字节)", len)));
  }
  std::string body(len, '\0');
  if (auto s = read_exact(fd, body.data(), body.size(), deadline); !s) return util::fail(std::move(s.error()));
  return body;
}

util::Result<Request> read_request(int fd, Deadline deadline) {
  auto body = read_frame(fd, Side::Daemon, deadline);
  if (!body) return util::fail(std::move(body.error()));
  auto req = decode_request(*body);
  if (!req) return util::fail(std::move(req.error()).context("解码请求失败"));
  return req;
}

util::Result<Response> read_response(int fd, Deadline deadline) {
  auto body = read_frame(fd, Side::Client, deadline);
  if (!body) return util::fail(std::move(body.error()));
  return decode_response(*body);
}

util::Status write_request(int fd, const Request& req, Deadline deadline) {
  auto frame = encode(req);
  if (!frame) return util::fail(std::move(frame.error()));
  return write_all(fd, *frame, deadline);
}

util::Status write_response_body(int fd, std::string_view body, Deadline deadline) {
  const std::string head = encode_length(static_cast<uint32_t>(body.size()));
  return write_parts(fd, head, body, deadline);
}

}  // namespace protocol
