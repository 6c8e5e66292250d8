#include "util/unix_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/utf8.h"

namespace util::unix_socket {

Result<Address> address(std::string_view path) {
  if (path.empty()) return fail(Error::invalid_input("套接字路径为空"));
  if (path.find('\0') != std::string_view::npos)
    return fail(Error::invalid_input("套接字路径含有 NUL 字节"));
  if (path.size() > kMaxPathBytes)
    return fail(Error::invalid_input(fmt::format("套接字路径过长({} 字节,上限 {} 字节): {}", path.size(),
                                                 kMaxPathBytes, to_lossy_utf8(path))));
  Address a;
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.addr.sun_path[path.size()] = '\0';
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

Result<fs::Fd> bind_listen(const Address& addr, int backlog) {
  fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(last_os_error());
  mode_t old = ::umask(077);
  int rc = ::bind(fd.get(), addr.get(), addr.len);
  int err = errno;
  ::umask(old);
  if (rc != 0) return fail(Error::os(err));
  if (::listen(fd.get(), backlog) != 0) return fail(last_os_error());
  return fd;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace util::unix_socket
