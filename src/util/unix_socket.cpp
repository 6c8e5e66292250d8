#include "util/unix_socket.h"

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

}  // namespace util::unix_socket
