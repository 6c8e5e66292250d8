#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "protocol/frame.h"
#include "protocol/json.h"
#include "util/fs.h"

namespace {

using namespace protocol;
using namespace std::chrono_literals;

struct Pair {
  util::fs::Fd a;
  util::fs::Fd b;
};

Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {util::fs::Fd(fds[0]), util::fs::Fd(fds[1])};
}

Deadline soon() { return Clock::now() + 5s; }

std::string le32(uint32_t n) { return encode_length(n); }

// What is still waiting in the socket, without blocking.
std::string unread(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void send_in_background(int fd, std::string data, std::thread& t) {
  t = std::thread([fd, data = std::move(data)] { EXPECT_TRUE(write_all(fd, data, Clock::now() + 10s).has_value()); });
}

TEST(Encode, StatusFrameIsLengthThenBody) {
  auto frame = encode(request::Status{});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), 26u);
  EXPECT_EQ(frame->substr(0, 4), std::string("\x16\x00\x00\x00", 4));
  EXPECT_EQ(frame->substr(4), R"({"msg":"status","v":1})");
}

TEST(Encode, LengthIsLittleEndianAndNotLimited) {
  // A request above the limit is still sent: refusing it is the reader's job.
  auto frame = encode(request::Query{1, std::string(1'000'100, 'x'), 1, {}, {}});
  ASSERT_TRUE(frame.has_value());
  const uint32_t len = static_cast<uint32_t>(frame->size() - 4);
  EXPECT_GT(len, kMaxFrameLen);
  EXPECT_EQ(frame->substr(0, 4), le32(len));
  EXPECT_EQ(le32(0x01020304), std::string("\x04\x03\x02\x01", 4));
}

TEST(Encode, RefusesWhatTheDaemonCouldNotUse) {
  EXPECT_FALSE(encode(request::ExcludeAdd{1, std::string("/a\0b", 4)}).has_value());
}

TEST(Frames, RequestAndResponseTravelBothWays) {
  Pair p = socket_pair();
  const Request req = request::Query{1, "report pdf", 1000, "size", true};
  ASSERT_TRUE(write_request(p.a.get(), req, soon()).has_value());
  auto got = read_request(p.b.get(), soon());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, req);

  const Response resp = response::Stop{true, 42};
  ASSERT_TRUE(write_response_body(p.b.get(), encode_response_body(resp), soon()).has_value());
  auto back = read_response(p.a.get(), soon());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, resp);
}

TEST(Frames, WorkOverPipesToo) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  util::fs::Fd r(fds[0]), w(fds[1]);
  ASSERT_TRUE(write_request(w.get(), request::ExcludeList{}, soon()).has_value());
  auto got = read_request(r.get(), soon());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Request{request::ExcludeList{}});
}

TEST(Frames, ExactlyTheLimitIsReadHoweverItIsChunked) {
  Pair p = socket_pair();
  const std::string body(kMaxFrameLen, 'a');
  std::thread writer;
  send_in_background(p.a.get(), le32(kMaxFrameLen) + body + "next", writer);
  auto got = read_frame(p.b.get(), Side::Client, soon());
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->size(), kMaxFrameLen);
  EXPECT_EQ(*got, body);
  // Bytes after the frame are left in the stream.
  EXPECT_EQ(unread(p.b.get()), "next");
}

TEST(Frames, OneByteOverTheLimitIsRefusedBeforeTheBody) {
  for (Side side : {Side::Daemon, Side::Client}) {
    Pair p = socket_pair();
    ASSERT_TRUE(write_all(p.a.get(), le32(kMaxFrameLen + 1) + "body", soon()).has_value());
    auto got = read_frame(p.b.get(), side, soon());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), side == Side::Daemon ? "消息超限(1000001 字节)" : "响应超限(1000001 字节)");
    EXPECT_EQ(unread(p.b.get()), "body");
  }
  Pair p = socket_pair();
  ASSERT_TRUE(write_all(p.a.get(), le32(0xFFFFFFFF), soon()).has_value());
  EXPECT_EQ(read_frame(p.b.get(), Side::Client, soon()).error().to_string(), "响应超限(4294967295 字节)");
}

TEST(Frames, EmptyBodyFailsToDecode) {
  Pair p = socket_pair();
  ASSERT_TRUE(write_all(p.a.get(), le32(0), soon()).has_value());
  auto got = read_request(p.b.get(), soon());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "解码请求失败: EOF while parsing a value at line 1 column 0");
}

TEST(Frames, WhiteSpaceInsideTheLengthDecodesOtherBytesDoNot) {
  const std::string body = R"({"msg":"stop","ok":true,"final_entry_count":1})";
  for (const auto& [pad, ok] : {std::pair<std::string, bool>{"\n", true}, {"  \t\r\n", true}, {std::string("\n\0", 2), false}, {"x", false}}) {
    Pair p = socket_pair();
    const std::string full = body + pad;
    ASSERT_TRUE(write_all(p.a.get(), le32(static_cast<uint32_t>(full.size())) + full, soon()).has_value());
    auto got = read_response(p.b.get(), soon());
    EXPECT_EQ(got.has_value(), ok) << pad.size();
    if (!ok) {
      EXPECT_TRUE(got.error().to_string().starts_with("trailing characters at line"));
    }
  }
}

TEST(Frames, ShortStreamsAreIoFailures) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "failed to fill whole buffer"},
      {std::string("\x05\x00", 2), "failed to fill whole buffer"},
      {le32(10) + "{\"ms", "failed to fill whole buffer"},
  };
  for (const auto& [sent, message] : cases) {
    Pair p = socket_pair();
    ASSERT_TRUE(write_all(p.a.get(), sent, soon()).has_value());
    p.a.reset();
    auto got = read_request(p.b.get(), soon());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), message);
    EXPECT_EQ(got.error().kind(), util::ErrorKind::Io);
  }
}

TEST(Frames, APassedDeadlineEndsTheRead) {
  Pair p = socket_pair();
  ASSERT_TRUE(write_all(p.a.get(), le32(5) + "{", soon()).has_value());
  // The peer stays silent after part of the body.
  auto got = read_frame(p.b.get(), Side::Daemon, Clock::now() + 20ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().os_code(), ETIMEDOUT);
  EXPECT_FALSE(read_frame(p.b.get(), Side::Daemon, Clock::now() - 1s).has_value());
}

// A body larger than the socket takes at once leaves in pieces, the length
// in front of it, byte for byte; over a pipe as over a socket.
TEST(Frames, ALargeAnswerArrivesWholeBehindItsLength) {
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  for (bool over_pipe : {false, true}) {
    SCOPED_TRACE(over_pipe ? "pipe" : "socket");
    util::fs::Fd r, w;
    if (over_pipe) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      r.reset(fds[0]);
      w.reset(fds[1]);
    } else {
      Pair p = socket_pair();
      r = std::move(p.a);
      w = std::move(p.b);
    }
    std::thread writer([&] { EXPECT_TRUE(write_response_body(w.get(), body, Clock::now() + 30s).has_value()); });
    std::string got(4 + body.size(), '\0');
    auto s = read_exact(r.get(), got.data(), got.size(), Clock::now() + 30s);
    writer.join();
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(got.substr(0, 4), le32(static_cast<uint32_t>(body.size())));
    EXPECT_TRUE(got.compare(4, std::string::npos, body) == 0);
    w.reset();
    EXPECT_EQ(unread(r.get()), "");
  }
}

TEST(Frames, WritingToAGonePeerIsAnErrorNotASignal) {
  Pair p = socket_pair();
  p.b.reset();
  auto s = write_response_body(p.a.get(), std::string(100, 'x'), soon());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().os_code(), EPIPE);
}

TEST(Frames, AWriteThatCannotProceedEndsAtTheDeadline) {
  Pair p = socket_pair();
  // Nobody reads: the socket buffer fills and the write waits for room.
  auto s = write_all(p.a.get(), std::string(8 << 20, 'x'), Clock::now() + 50ms);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().os_code(), ETIMEDOUT);
}

}  // namespace
