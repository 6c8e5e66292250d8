#include "app/platform/picture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "util/fs.h"
#include "util/log.h"

extern char** environ;

namespace tovalo_app::platform::picture {
namespace {

uint32_t le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

bool looks_like_svg(std::string_view b) {
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  size_t i = b.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || b[i] != '<') return false;
  // A prolog, comments (a licence, say) and a doctype may come first.
  return b.substr(0, 64 * 1024).find("<svg") != std::string_view::npos;
}

}  // namespace

Format sniff(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::Png;
  if (b.starts_with("\xFF\xD8\xFF")) return Format::Jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::Gif;
  // "BM" alone starts many a text; the info header's size must be one of
  // the known ones too.
  if (b.starts_with("BM") && b.size() >= 18) {
    uint32_t info = le32(b, 14);
    if (info == 12 || info == 40 || info == 56 || info == 108 || info == 124) return Format::Bmp;
  }
  if (looks_like_svg(b)) return Format::Svg;
  return Format::None;
}

std::string_view fault_name(Fault f) {
  switch (f) {
    case Fault::NotPicture: return "not a picture";
    case Fault::TooLarge: return "too large";
    case Fault::Undecodable: return "undecodable";
    case Fault::TimedOut: return "timed out";
    case Fault::Unavailable: return "no decoder";
  }
  return "?";
}

// ---- the helper process ----

namespace {

std::atomic<int> g_helpers{0};
constexpr std::string_view kHelperName = "tovalo_picture";

// Beside the running executable, as an installation and the build tree
// have it.
const std::optional<std::string>& helper_path() {
  // Never destroyed: the icon loaders are detached threads that may still
  // start a helper while the process exits and its statics go.
  static const auto* path = new std::optional<std::string>([]() -> std::optional<std::string> {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || size_t(n) == buf.size()) return std::nullopt;
    buf.resize(size_t(n));
    std::string p = buf.substr(0, buf.rfind('/') + 1) + std::string(kHelperName);
    if (::access(p.c_str(), X_OK) != 0) {
      util::log::warn("图片解码程序不可用({}):{}", p, std::strerror(errno));
      return std::nullopt;
    }
    return p;
  }());
  return *path;
}

// A helper process and its end of the socket. One per calling thread, so
// that a slow picture for one caller never holds up another, and so that the
// helper, which dies with the thread that started it, never outlives it.
class Helper {
 public:
  ~Helper() { stop(); }
  // The answer to one request, or the reason there is none; a helper that
  // did not answer in time, or answered wrong, is stopped.
  std::expected<Picture, Fault> ask(uint32_t kind, int box, bool square, const std::string& bytes, const Limits& limits,
                                    std::chrono::steady_clock::time_point deadline);

 private:
  bool start();
  void stop();
  enum class Io { Done, Late, Failed };
  Io send(const std::string& data, std::chrono::steady_clock::time_point deadline);
  Io receive(std::string& out, size_t n, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  util::fs::Fd sock_;
};

bool Helper::start() {
  const auto& path = helper_path();
  if (!path) return false;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return false;
  util::fs::Fd mine(sv[0]), theirs(sv[1]);
  // The helper's side blocks: it reads and writes at its own pace.
  int flags = ::fcntl(theirs.get(), F_GETFL);
  if (flags < 0 || ::fcntl(theirs.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  std::string parent = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>(path->c_str()), parent.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copies only.
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The application ignores SIGPIPE and its threads may block signals: the
  // helper starts with neither.
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    util::log::warn("图片解码程序启动失败:{}", std::strerror(rc));
    return false;
  }
  pid_ = pid;
  sock_ = std::move(mine);
  g_helpers.fetch_add(1);
  return true;
}

void Helper::stop() {
  if (pid_ <= 0) return;
  sock_.reset();
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  g_helpers.fetch_sub(1);
}

Helper::Io Helper::send(const std::string& data, std::chrono::steady_clock::time_point deadline) {
  for (size_t at = 0; at < data.size();) {
    ssize_t w = ::send(sock_.get(), data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (w > 0) {
      at += size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return Io::Failed;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Io::Late;
    pollfd p{sock_.get(), POLLOUT, 0};
    if (::poll(&p, 1, int(std::min<int64_t>(left.count() + 1, 60'000))) < 0 && errno != EINTR) return Io::Failed;
  }
  return Io::Done;
}

Helper::Io Helper::receive(std::string& out, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t at = out.size();
  out.resize(at + n);
  while (at < out.size()) {
    ssize_t r = ::recv(sock_.get(), out.data() + at, out.size() - at, 0);
    if (r > 0) {
      at += size_t(r);
      continue;
    }
    if (r == 0) return Io::Failed;  // the helper ended
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Io::Failed;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Io::Late;
    pollfd p{sock_.get(), POLLIN, 0};
    if (::poll(&p, 1, int(std::min<int64_t>(left.count() + 1, 60'000))) < 0 && errno != EINTR) return Io::Failed;
  }
  return Io::Done;
}

std::expected<Picture, Fault> Helper::ask(uint32_t kind, int box, bool square, const std::string& bytes,
                                          const Limits& limits, std::chrono::steady_clock::time_point deadline) {
  if (pid_ <= 0 && !start()) return std::unexpected(Fault::Unavailable);
  struct {
    uint32_t kind, box, square, max_side;
    uint64_t max_pixels, length;
  } q{kind, uint32_t(std::max(box, 0)), square ? 1u : 0u, uint32_t(std::max(limits.max_side, 1)),
      std::max<uint64_t>(limits.max_pixels, 1), bytes.size()};
  std::string request(reinterpret_cast<const char*>(&q), sizeof q);
  request += bytes;
  std::string answer;
  Io io = send(request, deadline);
  if (io == Io::Done) io = receive(answer, 16, deadline);
  uint32_t head[4] = {0, 0, 0, 0};
  if (io == Io::Done) std::memcpy(head, answer.data(), sizeof head);
  const uint64_t w = head[1], h = head[2];
  const bool good = io == Io::Done && head[0] == 0;
  if (good) {
    if (w == 0 || h == 0 || w > uint64_t(limits.max_side) || h > uint64_t(limits.max_side) || w * h > limits.max_pixels) {
      io = Io::Failed;
    } else {
      answer.clear();
      io = receive(answer, size_t(w * h * 4), deadline);
    }
  }
  if (io == Io::Late) {
    util::log::warn("图片解码超过 {}ms 未完成,已结束解码进程", limits.time.count());
    stop();
    return std::unexpected(Fault::TimedOut);
  }
  if (io == Io::Failed) {
    util::log::warn("图片解码程序异常结束或应答有误");
    stop();
    return std::unexpected(Fault::Undecodable);
  }
  if (head[0] != 0) {
    uint32_t f = head[0] - 1;
    return std::unexpected(f <= uint32_t(Fault::Unavailable) ? Fault(f) : Fault::Undecodable);
  }
  Picture p;
  p.width = int(w);
  p.height = int(h);
  p.premultiplied = head[3] != 0;
  p.rgba.assign(answer.begin(), answer.end());
  return p;
}

std::expected<Picture, Fault> in_helper(uint32_t kind, int box, bool square, const std::string& bytes,
                                        const Limits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.time;
  thread_local Helper helper;
  return helper.ask(kind, box, square, bytes, limits, deadline);
}

}  // namespace

int helpers_running() { return g_helpers.load(); }

std::expected<Picture, Fault> decode(std::string bytes, const Limits& limits) {
  Format f = sniff(bytes);
  if (f == Format::None || f == Format::Svg) return std::unexpected(Fault::NotPicture);
  return in_helper(1, 0, false, bytes, limits);
}

std::expected<Picture, Fault> render_svg(std::string bytes, int box, bool square, const Limits& limits) {
  if (sniff(bytes) != Format::Svg) return std::unexpected(Fault::NotPicture);
  if (box <= 0) return std::unexpected(Fault::TooLarge);
  if (box > limits.max_side) return std::unexpected(Fault::TooLarge);
  return in_helper(2, box, square, bytes, limits);
}

void premultiply(Picture& p) {
  if (p.premultiplied) return;
  for (size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
    unsigned a = p.rgba[i + 3];
    for (int c = 0; c < 3; ++c) p.rgba[i + c] = uint8_t((p.rgba[i + c] * a + 127) / 255);
  }
  p.premultiplied = true;
}

void unpremultiply(Picture& p) {
  if (!p.premultiplied) return;
  for (size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
    unsigned a = p.rgba[i + 3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) p.rgba[i + c] = uint8_t(std::min(255u, (p.rgba[i + c] * 255u + a / 2) / a));
  }
  p.premultiplied = false;
}

}  // namespace tovalo_app::platform::picture
