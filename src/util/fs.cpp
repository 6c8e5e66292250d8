#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "util/paths.h"
#include "util/utf8.h"

namespace util::fs {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Fd::close() {
  int f = release();
  if (f < 0) return {};
  if (::close(f) != 0 && errno != EINTR) return fail(last_os_error());
  return {};
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return fail(Error("failed to write whole buffer", ErrorKind::Io, 0));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  return {};
}

namespace {
std::atomic<uint64_t> g_tmp_seq{0};
}  // namespace

Result<std::string> tmp_path_for(const std::string& target) {
  std::string_view name = paths::file_name(target);
  // "." and ".." name a folder relative to another, not a file in it.
  if (name.empty() || name == "." || name == "..")
    return fail(Error::invalid_input("路径无文件名,无法构造临时文件"));
  const uint64_t seq = g_tmp_seq.fetch_add(1, std::memory_order_relaxed);
  std::string tmp = fmt::format("{}.{}.{}.tmp", to_lossy_utf8(name), ::getpid(), seq);
  std::string_view dir = paths::parent(target);
  if (dir.empty()) return tmp;
  return paths::join(dir, tmp);
}

pid_t tmp_writer(std::string_view name, std::string_view target_name) {
  if (name.size() <= target_name.size() + 1 || !name.starts_with(target_name) || name[target_name.size()] != '.')
    return 0;
  std::string_view rest = name.substr(target_name.size() + 1);
  if (!rest.ends_with(".tmp")) return 0;
  rest.remove_suffix(4);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view pid_text = rest.substr(0, dot), seq = rest.substr(dot + 1);
  auto all_digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 20 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!all_digits(pid_text) || !all_digits(seq)) return 0;
  long long pid = 0;
  auto [p, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || pid <= 0 || pid > 0x3FFFFFFF) return 0;
  return static_cast<pid_t>(pid);
}

Status write_new_file(const std::string& tmp, std::string_view data, ReplaceOptions options) {
  return write_new_file_with(tmp, [&](int fd) { return write_all(fd, data); }, options);
}

Status write_new_file_with(const std::string& tmp, const FileWriter& write, ReplaceOptions options) {
  if (options.failed_step) *options.failed_step = ReplaceStep::Write;
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
  if (!fd) return fail(last_os_error());
  auto cleanup = [&](Error e) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto s = write(fd.get()); !s) return cleanup(std::move(s.error()));
  if (options.flush) {
    if (auto s = sync(fd.get()); !s) return cleanup(std::move(s.error()));
  }
  if (auto s = fd.close(); !s) {
    ::unlink(tmp.c_str());
    return fail(std::move(s.error()));
  }
  return {};
}

Status replace_file(const std::string& target, const std::string& tmp, std::string_view data,
                    ReplaceOptions options) {
  return replace_file_with(target, tmp, [&](int fd) { return write_all(fd, data); }, options);
}

Status replace_file_with(const std::string& target, const std::string& tmp, const FileWriter& write,
                         ReplaceOptions options) {
  if (auto s = write_new_file_with(tmp, write, options); !s) return s;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error e = last_os_error();
    if (options.failed_step) *options.failed_step = ReplaceStep::Rename;
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  }
  return {};
}

Status create_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return fail(Error::invalid_input("empty path"));
  std::string so_far;
  if (path[0] == '/') so_far = "/";
  auto parts = paths::components(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!so_far.empty() && so_far.back() != '/') so_far.push_back('/');
    so_far.append(parts[i]);
    bool last = i + 1 == parts.size();
    if (::mkdir(so_far.c_str(), last ? mode : 0755) != 0) {
      if (errno != EEXIST) return fail(last_os_error());
      struct stat st;
      if (::stat(so_far.c_str(), &st) != 0) return fail(last_os_error());
      if (!S_ISDIR(st.st_mode)) return fail(Error::os(ENOTDIR));
    }
  }
  return {};
}

Result<std::string> canonical(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return fail(last_os_error());
  std::string out(real);
  std::free(real);
  return out;
}

std::string canonical_or_self(const std::string& path) { return canonical(path).value_or(path); }

Result<std::string> read_file(const std::string& path, size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(last_os_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (S_ISDIR(st.st_mode)) return fail(Error::os(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error("不是普通文件", ErrorKind::Io));
  auto too_large = [&](uint64_t size) {
    return Error(fmt::format("文件过大({} 字节,上限 {} 字节)", size, max_bytes), ErrorKind::Io, EFBIG);
  };
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > max_bytes) return fail(too_large(st.st_size));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > max_bytes - out.size()) return fail(too_large(out.size() + static_cast<size_t>(n)));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace util::fs
