// Frames on "daemon.sock": a 4-byte little-endian body length, then the
// body (one compact JSON value). One request frame and one response frame
// per connection.
//
// The I/O helpers work on any stream descriptor (a connected Unix socket in
// the programs, a socketpair or pipe in tests) and take an absolute deadline
// for the whole operation, so the daemon can bound a whole request with one
// deadline and the client can give each read its own time-out. Writes to a
// socket use MSG_NOSIGNAL: a peer that has gone away is an I/O error, never a
// SIGPIPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/messages.h"
#include "util/error.h"

namespace protocol {

// The largest body a reader accepts. The length is compared with it before
// anything is allocated.
inline constexpr uint32_t kMaxFrameLen = 1'000'000;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
// Waits without limit.
inline constexpr Deadline kNoDeadline = Deadline::max();

// Which side reads: only the over-limit text differs.
enum class Side {
  Daemon,  // reads requests:   "消息超限({} 字节)"
  Client,  // reads responses:  "响应超限({} 字节)"
};

// ------------------------------------------------------------------ codec

// The complete request frame (length and body in one buffer, for one
// write-everything operation). The length is not compared with the limit.
// Fails only for a request that check_request refuses.
util::Result<std::string> encode(const Request& req);

// The response body (compact JSON, buffer starting at 128 bytes) and its
// frame. The daemon sends the two parts of the frame as separate writes.
std::string encode_response_body(const Response& resp);
std::string encode_length(uint32_t len);

// decode_request / decode_response are declared in protocol/json.h.

// --------------------------------------------------------------- byte I/O

// Reads exactly `len` bytes. An end of stream before that fails with "failed
// to fill whole buffer"; a passed deadline with "Connection timed out (os
// error 110)".
util::Status read_exact(int fd, char* buf, size_t len, Deadline deadline);

// Writes all of `data`.
util::Status write_all(int fd, std::string_view data, Deadline deadline);

// ----------------------------------------------------------------- frames

// Reads one frame and returns its body: 4 length bytes; a length above
// kMaxFrameLen fails with the side's over-limit text before any body byte is
// read; then a buffer of exactly that length, filled however the stream
// chunks it. Bytes after the frame are never read.
util::Result<std::string> read_frame(int fd, Side side, Deadline deadline);

// The daemon's read: one frame, decoded strictly. A body that does not
// decode fails with "解码请求失败" around the reader's message.
util::Result<Request> read_request(int fd, Deadline deadline);

// The client's read: one frame, decoded strictly; errors pass unchanged.
util::Result<Response> read_response(int fd, Deadline deadline);

// The client's write: the whole request frame in one write-everything call.
util::Status write_request(int fd, const Request& req, Deadline deadline);

// The daemon's write of an already encoded body: its length, then the body,
// as two write-everything calls. No limit is applied here; keeping search
// answers within the limit is the caller's business.
util::Status write_response_body(int fd, std::string_view body, Deadline deadline);

}  // namespace protocol
