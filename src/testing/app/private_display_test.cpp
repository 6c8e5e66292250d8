// The tests' own X server keeps every client that reached it: a client still
// in its handshake when the last other client leaves gets the display all
// the same (a window manager started beside a first probe, on a busy
// machine).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testing/app/test_support.h"

namespace {

// A connection to the display `name` (":N") through the socket X clients
// try first; -1 when there is none.
int connect_display(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = "/tmp/.X11-unix/X" + name.substr(1);
  std::memcpy(addr.sun_path + 1, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the connection setup (little-endian, protocol 11.0, no
// authorization) and returns the first byte of the server's answer: 1 when
// it accepted the client, 0 or 2 when it refused; -1 when it closed the
// connection or gave no answer within 20 s.
int handshake(int fd) {
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (::send(fd, setup, sizeof setup, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof setup)) return -1;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return -1;
  unsigned char first = 0;
  return ::read(fd, &first, 1) == 1 ? first : -1;
}

TEST(PrivateDisplayTest, AClientStillConnectingWhenTheLastOneLeavesGetsTheDisplay) {
  if (!tvltest::have_tool("Xvfb")) GTEST_SKIP() << "no Xvfb";
  tvltest::app::PrivateDisplay x;
  ASSERT_TRUE(x.start());
  int late = connect_display(x.name);  // connected; its handshake comes last
  ASSERT_GE(late, 0);
  int first = connect_display(x.name);
  ASSERT_GE(first, 0);
  ASSERT_EQ(handshake(first), 1);
  ::close(first);
  // One more client, accepted after the first one left: by the end of its
  // handshake the server has seen the first one go.
  int witness = connect_display(x.name);
  ASSERT_GE(witness, 0);
  EXPECT_EQ(handshake(witness), 1);
  EXPECT_EQ(handshake(late), 1);
  ::close(witness);
  ::close(late);
}

}  // namespace
