// Addresses of Unix-domain sockets. A path that does not fit in sun_path is
// refused rather than cut short: a truncated path would bind or reach some
// other socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "util/error.h"
#include "util/fs.h"

namespace util::unix_socket {

struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// The longest path that fits, its terminating NUL included.
inline constexpr size_t kMaxPathBytes = sizeof(sockaddr_un::sun_path) - 1;

// Fails with an invalid-input error "套接字路径过长(<n> 字节,上限 107 字节): <path>"
// for a longer path, and for an empty one or one holding a NUL byte.
Result<Address> address(std::string_view path);

// A listening stream socket bound to `addr` under umask 077, so the socket
// file is never reachable by others, not even before a chmod. The error
// keeps the errno (EADDRINUSE tells an occupied path apart).
Result<fs::Fd> bind_listen(const Address& addr, int backlog = 128);

// Whether the peer of a connected Unix socket runs as this process's
// effective user (SO_PEERCRED); false when that cannot be read.
bool peer_is_same_user(int fd);

}  // namespace util::unix_socket
