#include "app/platform/picture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "app/picture_helper/wire.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/thread_name.h"
#include "util/utf8.h"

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

namespace wire = picture_helper::wire;
using Clock = std::chrono::steady_clock;

// Process descriptors through their system calls: this C library's header
// for them declares them without C linkage.
int open_pidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
void kill_pidfd(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

std::atomic<int> g_helpers{0};
constexpr std::string_view kHelperName = "tovalo_picture";
// An idle helper takes a request at once (it answers before it looks at the
// file); one that has answered before and is silent this long after a
// request has stopped (SIGSTOP, a debugger, a frozen cgroup) and is
// replaced. A decode's own time is not counted here: it starts after that
// answer.
constexpr std::chrono::milliseconds kTakeTime{1000};
// Of what a helper writes to its standard error for one picture (a drawing
// library's warnings, several lines a file), this much is kept and logged;
// the rest is counted.
constexpr size_t kStderrKept = 2048;
constexpr size_t kStderrLines = 4;
constexpr size_t kStderrLineBytes = 240;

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

// Reaps the helpers that end while their thread is not asking for a
// picture (killed from outside, as the out-of-memory killer does): such a
// thread may ask again only much later, or never (an icon loader whose
// icons are all loaded), and its helper would stay a zombie until then.
// One thread for the process, waiting on the helpers' process descriptors;
// a helper's own thread still ends and waits for it as before, and of the
// two waits one finds it gone, harmlessly: a process descriptor never
// names another process.
class Reaper {
 public:
  static Reaper& get() {
    static auto* r = new Reaper;  // never destroyed, as the threads it serves
    return *r;
  }
  void watch(int pidfd) {
    std::lock_guard lock(mu_);
    if (!started_) {
      ep_.reset(::epoll_create1(EPOLL_CLOEXEC));
      if (!ep_) return;
      auto st = util::start_long_thread("tvl-pic-reaper", [this] { loop(); });
      if (!st) {
        util::log::warn("图片解码进程回收线程启动失败:{}", st.error().to_string());
        ep_.reset();
        return;
      }
      started_ = true;
    }
    if (!ep_) return;
    int copy = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = copy;
    if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, copy, &ev) != 0) ::close(copy);
  }

 private:
  void loop() {
    for (;;) {
      epoll_event evs[8];
      int n = ::epoll_wait(ep_.get(), evs, 8, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        util::log::warn("图片解码进程回收线程结束:{}", std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        siginfo_t si{};
        ::waitid(idtype_t(P_PIDFD), id_t(fd), &si, WEXITED | WNOHANG);
        ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
      }
    }
  }

  std::mutex mu_;
  util::fs::Fd ep_;
  bool started_ = false;
};

// A helper process and its end of the socket. One per calling thread, so
// that a slow picture for one caller never holds up another, and so that the
// helper, which dies with the thread that started it, never outlives it.
class Helper {
 public:
  ~Helper() { stop(); }
  // The answer to one request, or the reason there is none; a helper that
  // did not answer in time, or answered wrong, is stopped. A helper found
  // gone or silent before it took the request is replaced, once, and the
  // picture asked of the new one.
  std::expected<Picture, Fault> ask(const wire::Request& q, int fd, const Limits& limits, Clock::time_point deadline);
  int pid() const { return pid_; }

 private:
  enum class Io { Done, Late, Gone, Failed };
  bool start();
  void stop();
  std::expected<Picture, Fault> give_up(Io io, const Limits& limits);
  Io send_request(const wire::Request& q, int fd, Clock::time_point deadline);
  Io receive(void* data, size_t n, Clock::time_point deadline);
  // Until the socket is ready for `events`, taking in the helper's standard
  // error meanwhile (a full pipe would stall it).
  Io wait(short events, Clock::time_point deadline);
  void drain_stderr();
  void log_stderr();

  pid_t pid_ = -1;
  util::fs::Fd pidfd_, sock_, err_;
  bool answered_ = false;  // this process has answered a picture
  std::string err_text_;
  uint64_t err_dropped_ = 0;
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
  // Its standard error comes to us, never straight to our own.
  util::fs::Fd err_read, err_write;
  if (int ep[2]; ::pipe2(ep, O_CLOEXEC | O_NONBLOCK) == 0) {
    err_read.reset(ep[0]);
    err_write.reset(ep[1]);
  }
  std::string parent = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>(path->c_str()), parent.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copies only.
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), 1);
  if (err_write) posix_spawn_file_actions_adddup2(&fa, err_write.get(), 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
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
  err_ = std::move(err_read);
  // Without process descriptors (an old kernel) the helper is still waited
  // for by its thread, only not reaped while that thread is idle.
  pidfd_.reset(open_pidfd(pid));
  if (pidfd_) Reaper::get().watch(pidfd_.get());
  answered_ = false;
  g_helpers.fetch_add(1);
  return true;
}

void Helper::stop() {
  if (pid_ <= 0) return;
  sock_.reset();
  if (pidfd_) {
    kill_pidfd(pidfd_.get());
    siginfo_t si{};
    while (::waitid(idtype_t(P_PIDFD), id_t(pidfd_.get()), &si, WEXITED) < 0 && errno == EINTR) {
    }
  } else {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  log_stderr();
  err_.reset();
  pidfd_.reset();
  pid_ = -1;
  answered_ = false;
  g_helpers.fetch_sub(1);
}

void Helper::drain_stderr() {
  char buf[4096];
  while (err_) {
    ssize_t r = ::read(err_.get(), buf, sizeof buf);
    if (r > 0) {
      size_t keep = std::min(size_t(r), kStderrKept - std::min(kStderrKept, err_text_.size()));
      err_text_.append(buf, keep);
      err_dropped_ += uint64_t(r) - keep;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) err_.reset();  // the helper is gone
    return;
  }
}

void Helper::log_stderr() {
  drain_stderr();
  size_t logged = 0, left_out = 0;
  std::string_view rest = err_text_;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = util::trim_white_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (logged == kStderrLines) {
      ++left_out;
      continue;
    }
    ++logged;
    // The logger escapes what is no text; the cut keeps one line short.
    if (line.size() > kStderrLineBytes) {
      size_t cut = kStderrLineBytes;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      util::log::warn("图片解码程序输出:{}…", line.substr(0, cut));
    } else {
      util::log::warn("图片解码程序输出:{}", line);
    }
  }
  if (left_out > 0 || err_dropped_ > 0)
    util::log::warn("图片解码程序另有 {} 行、{} 字节输出未记入日志", left_out, err_dropped_);
  err_text_.clear();
  err_dropped_ = 0;
}

Helper::Io Helper::wait(short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Io::Late;
    pollfd p[2] = {{sock_.get(), events, 0}, {err_.get(), POLLIN, 0}};
    int n = ::poll(p, err_ ? 2 : 1, int(std::min<int64_t>(left.count() + 1, 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Io::Failed;
    if (err_ && p[1].revents) drain_stderr();
    if (p[0].revents) return Io::Done;  // ready, or gone: the next call tells
  }
}

Helper::Io Helper::send_request(const wire::Request& q, int fd, Clock::time_point deadline) {
  const char* data = reinterpret_cast<const char*>(&q);
  size_t at = 0;
  while (at < sizeof q) {
    iovec iov{const_cast<char*>(data + at), sizeof q - at};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (at == 0) {
      // The file goes with the first byte of its request.
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t w = ::sendmsg(sock_.get(), &m, MSG_NOSIGNAL);
    if (w > 0) {
      at += size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EPIPE || errno == ECONNRESET)) return Io::Gone;
    if (w < 0 && errno != EAGAIN) return Io::Failed;
    if (Io io = wait(POLLOUT, deadline); io != Io::Done) return io;
  }
  return Io::Done;
}

Helper::Io Helper::receive(void* data, size_t n, Clock::time_point deadline) {
  char* p = static_cast<char*>(data);
  size_t at = 0;
  while (at < n) {
    ssize_t r = ::recv(sock_.get(), p + at, n - at, 0);
    if (r > 0) {
      at += size_t(r);
      continue;
    }
    if (r == 0) return Io::Gone;  // the helper ended
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return Io::Gone;
    if (errno != EAGAIN) return Io::Failed;
    if (Io io = wait(POLLIN, deadline); io != Io::Done) return io;
  }
  return Io::Done;
}

std::expected<Picture, Fault> Helper::give_up(Io io, const Limits& limits) {
  if (io == Io::Late) {
    util::log::warn("图片解码超过 {}ms 未完成,已结束解码进程", limits.time.count());
    stop();
    return std::unexpected(Fault::TimedOut);
  }
  util::log::warn("图片解码程序异常结束或应答有误");
  stop();
  return std::unexpected(Fault::Undecodable);
}

std::expected<Picture, Fault> Helper::ask(const wire::Request& q, int fd, const Limits& limits,
                                          Clock::time_point deadline) {
  for (bool first = true;; first = false) {
    if (pid_ <= 0 && !start()) return std::unexpected(Fault::Unavailable);
    // A new helper may take its time to start (a loaded machine): only one
    // that has answered before is held to the short wait.
    const Clock::time_point take_by = answered_ && first ? std::min(deadline, Clock::now() + kTakeTime) : deadline;
    Io io = send_request(q, fd, deadline);
    uint32_t ack = 0;
    if (io == Io::Done) io = receive(&ack, sizeof ack, take_by);
    if (io == Io::Done && ack != wire::kAck) io = Io::Failed;
    if (io == Io::Done) break;
    if (first && io == Io::Gone) {
      util::log::warn("图片解码进程 {} 已不在,换新进程解码", pid_);
      stop();
      continue;
    }
    if (first && io == Io::Late && take_by < deadline) {
      util::log::warn("图片解码进程 {} 在 {}ms 内未接收请求,已结束并换新进程解码", pid_, kTakeTime.count());
      stop();
      continue;
    }
    return give_up(io, limits);
  }
  wire::Answer a;
  if (Io io = receive(&a, sizeof a, deadline); io != Io::Done) return give_up(io, limits);
  if (a.fault != 0) {
    answered_ = true;
    // A helper that ends after its answer is reaped now, its last words
    // logged, and the next picture starts another.
    if (a.ending) stop();
    else log_stderr();
    uint32_t f = a.fault - 1;
    return std::unexpected(f <= uint32_t(Fault::Unavailable) ? Fault(f) : Fault::Undecodable);
  }
  const uint64_t w = a.width, h = a.height;
  const uint64_t max_side = uint64_t(limits.max_side);
  if (w == 0 || h == 0 || w > max_side || h > max_side || w * h > limits.max_pixels || a.source_w > max_side ||
      a.source_h > max_side)
    return give_up(Io::Failed, limits);
  Picture p;
  p.width = int(w);
  p.height = int(h);
  p.premultiplied = a.premultiplied != 0;
  p.source_width = a.source_w ? int(a.source_w) : p.width;
  p.source_height = a.source_h ? int(a.source_h) : p.height;
  p.rgba.resize(size_t(w * h * 4));
  if (Io io = receive(p.rgba.data(), p.rgba.size(), deadline); io != Io::Done) return give_up(io, limits);
  answered_ = true;
  log_stderr();
  return p;
}

Helper& this_thread_helper() {
  thread_local Helper helper;
  return helper;
}

std::expected<Picture, Fault> in_helper(wire::Kind kind, int box, bool square, Fit fit, int fd, const Limits& limits) {
  const auto deadline = Clock::now() + limits.time;
  wire::Request q;
  q.kind = kind;
  q.box = uint32_t(std::max(box, 0));
  q.square = square ? 1 : 0;
  q.max_side = uint32_t(std::max(limits.max_side, 1));
  q.fit_w = uint32_t(std::max(fit.w, 0));
  q.fit_h = uint32_t(std::max(fit.h, 0));
  q.max_pixels = std::max<uint64_t>(limits.max_pixels, 1);
  q.max_memory = limits.max_memory;
  q.max_drawing_bytes = limits.max_drawing_bytes;
  return this_thread_helper().ask(q, fd, limits, deadline);
}

// Bytes read by the application go to the helper as a file of their own.
std::expected<Picture, Fault> bytes_in_helper(wire::Kind kind, int box, bool square, const std::string& bytes,
                                              const Limits& limits) {
  util::fs::Fd fd(::memfd_create("tovalo-picture", MFD_CLOEXEC));
  if (!fd) return std::unexpected(Fault::Unavailable);
  for (size_t at = 0; at < bytes.size();) {
    ssize_t w = ::pwrite(fd.get(), bytes.data() + at, bytes.size() - at, off_t(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::unexpected(Fault::Unavailable);
    at += size_t(w);
  }
  return in_helper(kind, box, square, Fit{}, fd.get(), limits);
}

}  // namespace

int helpers_running() { return g_helpers.load(); }

int helper_pid() { return this_thread_helper().pid(); }

std::expected<Picture, Fault> decode(std::string bytes, const Limits& limits) {
  Format f = sniff(bytes);
  if (f == Format::None || f == Format::Svg) return std::unexpected(Fault::NotPicture);
  return bytes_in_helper(wire::kRaster, 0, false, bytes, limits);
}

std::expected<Picture, Fault> decode_file(int fd, const Limits& limits, Fit fit) {
  return in_helper(wire::kRaster, 0, false, fit, fd, limits);
}

std::expected<Picture, Fault> render_svg(std::string bytes, int box, bool square, const Limits& limits) {
  if (sniff(bytes) != Format::Svg) return std::unexpected(Fault::NotPicture);
  if (box <= 0 || box > limits.max_side) return std::unexpected(Fault::TooLarge);
  return bytes_in_helper(wire::kDrawing, box, square, bytes, limits);
}

std::expected<Picture, Fault> render_svg_file(int fd, int box, bool square, const Limits& limits) {
  if (box <= 0 || box > limits.max_side) return std::unexpected(Fault::TooLarge);
  return in_helper(wire::kDrawing, box, square, Fit{}, fd, limits);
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
