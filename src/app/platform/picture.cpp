#include "app/platform/picture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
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
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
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
  }();
  return path;
}

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    g_helpers.fetch_sub(1);
  }
};

// Reads the helper's answer until it ends or the deadline passes.
enum class Read { Done, Late, Failed };
Read read_until(int fd, std::string& out, size_t most, std::chrono::steady_clock::time_point deadline) {
  char buf[1 << 16];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Read::Late;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(std::min<int64_t>(left.count() + 1, 60'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Read::Failed;
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Read::Failed;
    if (n == 0) return Read::Done;
    if (out.size() + size_t(n) > most) return Read::Failed;
    out.append(buf, size_t(n));
  }
}

// Runs the helper on `bytes` and waits for its answer at most the time the
// limits give; a helper still at work then is killed, and its memory goes
// with it.
std::expected<Picture, Fault> in_helper(std::vector<std::string> args, const std::string& bytes, const Limits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.time;
  const auto& path = helper_path();
  if (!path) return std::unexpected(Fault::Unavailable);
  // The bytes in a file of memory for its standard input: the helper reads
  // them at its own pace, and no writer here can be held up by it.
  util::fs::Fd input(::memfd_create("tvl-picture", MFD_CLOEXEC));
  if (input.get() < 0) return std::unexpected(Fault::Unavailable);
  for (size_t at = 0; at < bytes.size();) {
    ssize_t w = ::write(input.get(), bytes.data() + at, bytes.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::unexpected(Fault::Unavailable);
    at += size_t(w);
  }
  if (::lseek(input.get(), 0, SEEK_SET) != 0) return std::unexpected(Fault::Unavailable);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Fault::Unavailable);
  util::fs::Fd out(fds[0]), out_w(fds[1]);

  args.insert(args.begin(), std::to_string(::getpid()));
  std::vector<char*> argv{const_cast<char*>(path->c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copies only.
  posix_spawn_file_actions_adddup2(&fa, input.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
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
  Child child;
  int rc = ::posix_spawn(&child.pid, path->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    child.pid = -1;
    util::log::warn("图片解码程序启动失败:{}", std::strerror(rc));
    return std::unexpected(Fault::Unavailable);
  }
  g_helpers.fetch_add(1);
  out_w.reset();
  input.reset();

  std::string answer;
  const size_t most = 16 + size_t(std::min<uint64_t>(limits.max_pixels, uint64_t(limits.max_side) * limits.max_side)) * 4;
  Read r = read_until(out.get(), answer, most, deadline);
  if (r == Read::Late) {
    util::log::warn("图片解码超过 {}ms 未完成,已结束解码进程", limits.time.count());
    return std::unexpected(Fault::TimedOut);  // the child is killed and reaped on the way out
  }
  int st = 0;
  pid_t pid = std::exchange(child.pid, -1);
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  g_helpers.fetch_sub(1);
  if (r == Read::Failed || !WIFEXITED(st) || WEXITSTATUS(st) != 0 || answer.size() < 16) {
    util::log::warn("图片解码程序异常结束({})", WIFSIGNALED(st) ? fmt::format("signal {}", WTERMSIG(st))
                                                                   : fmt::format("exit {}", WEXITSTATUS(st)));
    return std::unexpected(Fault::Undecodable);
  }
  uint32_t head[4];
  std::memcpy(head, answer.data(), sizeof head);
  if (head[0] != 0) {
    uint32_t f = head[0] - 1;
    return std::unexpected(f <= uint32_t(Fault::Unavailable) ? Fault(f) : Fault::Undecodable);
  }
  Picture p;
  p.width = int(head[1]);
  p.height = int(head[2]);
  p.premultiplied = head[3] != 0;
  if (p.width <= 0 || p.height <= 0 || p.width > limits.max_side || p.height > limits.max_side ||
      uint64_t(p.width) * uint64_t(p.height) > limits.max_pixels ||
      answer.size() != 16 + size_t(p.width) * size_t(p.height) * 4)
    return std::unexpected(Fault::Undecodable);
  p.rgba.assign(answer.begin() + 16, answer.end());
  return p;
}

}  // namespace

int helpers_running() { return g_helpers.load(); }

std::expected<Picture, Fault> decode(std::string bytes, const Limits& limits) {
  Format f = sniff(bytes);
  if (f == Format::None || f == Format::Svg) return std::unexpected(Fault::NotPicture);
  return in_helper({"raster", std::to_string(limits.max_pixels), std::to_string(limits.max_side)}, bytes, limits);
}

std::expected<Picture, Fault> render_svg(std::string bytes, int box, bool square, const Limits& limits) {
  if (sniff(bytes) != Format::Svg) return std::unexpected(Fault::NotPicture);
  if (box <= 0) return std::unexpected(Fault::TooLarge);
  if (box > limits.max_side) return std::unexpected(Fault::TooLarge);
  return in_helper({"svg", std::to_string(limits.max_pixels), std::to_string(limits.max_side), std::to_string(box),
                    square ? "1" : "0"},
                   bytes, limits);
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
