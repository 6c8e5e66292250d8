#include "util/unix_socket.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(UnixSocketAddress, LongestFittingPathIsKeptWholeAndLongerOnesRefused) {
  std::string fits = "/" + std::string(util::unix_socket::kMaxPathBytes - 1, 'a');
  auto a = util::unix_socket::address(fits);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::string(a->addr.sun_path), fits);
  EXPECT_EQ(a->len, offsetof(sockaddr_un, sun_path) + fits.size() + 1);

  auto b = util::unix_socket::address(fits + "b");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().outermost(), "套接字路径过长(108 字节,上限 107 字节): " + fits + "b");

  EXPECT_FALSE(util::unix_socket::address(""));
  EXPECT_FALSE(util::unix_socket::address(std::string("/a\0b", 4)));
}

}  // namespace
