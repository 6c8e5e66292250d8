// tovalo_picture: decodes pictures for the application. Each thread of the
// application that decodes pictures has one, started with its first
// picture and kept for the next ones; the application kills it when a
// picture overruns its deadline, or when it has stopped answering, and
// starts another, so a file that keeps a decoder busy costs that one
// process, never a thread of the application or its memory.
//
//   tovalo_picture <parent pid>
//
// Standard input and output are one socket to the application; what goes
// over it is in app/picture_helper/wire.h. Standard error is a pipe the
// application reads and logs: what the libraries write there never reaches
// the application's own output as it is.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app/picture_helper/decode.h"
#include "app/picture_helper/memory.h"
#include "app/picture_helper/wire.h"

namespace {

namespace wire = tovalo_app::picture_helper::wire;
using tovalo_app::platform::picture::Fault;

// One request and the file it came with; false at the end of the input.
bool read_request(wire::Request& q, int& fd) {
  fd = -1;
  char* p = reinterpret_cast<char*>(&q);
  size_t got = 0;
  while (got < sizeof q) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{p + got, sizeof q - got};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t r = ::recvmsg(0, &m, MSG_CMSG_CLOEXEC);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
        int got_fd;
        std::memcpy(&got_fd, CMSG_DATA(c), sizeof got_fd);
        if (fd >= 0) ::close(fd);
        fd = got_fd;
      }
    got += size_t(r);
  }
  return true;
}

// What the helper needs beside a decode's working memory, which the
// request bounds: its libraries' own data (some 40 MiB once the drawing
// library and its fonts are loaded), the stacks of the drawing library's
// threads (one a processor), the allocator's slack.
uint64_t own_needs() {
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return (96ull << 20) + uint64_t(cpus > 0 ? cpus : 1) * (2ull << 20);
}

// A library that meets a refused allocation may end the process rather
// than fail (the drawing library's own allocations abort, GLib's raise a
// trap, C code may use the null it was given): when that happens in a
// decode that had an allocation refused, the decode was too large, and the
// application is told so before the process goes; any other end is the
// library's fault, answered by the application as a picture that cannot
// be decoded.
volatile sig_atomic_t g_decoding = 0;
uint64_t g_refused_before = 0;

void on_fatal_signal(int sig) {
  if (g_decoding && tovalo_app::picture_helper::memory::refused() != g_refused_before) {
    wire::Answer a;
    a.fault = 1 + uint32_t(Fault::TooLarge);
    a.ending = 1;
    const char* p = reinterpret_cast<const char*>(&a);
    for (size_t n = sizeof a; n > 0;) {
      ssize_t w = ::write(1, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      p += w;
      n -= size_t(w);
    }
    ::_exit(6);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void catch_fatal_signals() {
  if (!tovalo_app::picture_helper::memory::counts_refusals()) return;  // the sanitizer's own handlers stay
  // On a stack of its own: the drawing library's rasteriser, out of
  // memory, jumps back to a frame that is gone and leaves no stack to
  // handle the fault on.
  static char alternate[64 * 1024];
  stack_t st{};
  st.ss_sp = alternate;
  st.ss_size = sizeof alternate;
  ::sigaltstack(&st, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  for (int sig : {SIGABRT, SIGTRAP, SIGSEGV, SIGBUS}) ::sigaction(sig, &sa, nullptr);
}

bool write_all(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // Gone with the application (or its thread that started this one),
  // whatever it was doing when it went.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != argv[1]) return 3;
  tovalo_app::picture_helper::memory::note_start();
  catch_fatal_signals();
  for (;;) {
    wire::Request q{};
    int fd = -1;
    if (!read_request(q, fd)) ::_exit(0);
    if (fd < 0 || q.max_side == 0 || q.max_pixels == 0 || (q.kind != wire::kRaster && q.kind != wire::kDrawing) ||
        (q.kind == wire::kDrawing && (q.box == 0 || q.box > q.max_side)))
      ::_exit(2);
    // Taken: from here on, silence is the decode's own time.
    if (!write_all(&wire::kAck, sizeof wire::kAck)) ::_exit(5);
    tovalo_app::picture_helper::Bounds bounds;
    bounds.limits.max_side = int(q.max_side);
    bounds.limits.max_pixels = q.max_pixels;
    bounds.limits.max_memory = q.max_memory;
    bounds.limits.max_drawing_bytes = q.max_drawing_bytes;
    bounds.fit_w = int(q.fit_w);
    bounds.fit_h = int(q.fit_h);
    // The file is mapped, not read: only the pages the decoder reaches come
    // in, and a file cut short while it is decoded ends this process (the
    // application tells that from an answer), never the application.
    struct stat st {};
    std::expected<tovalo_app::platform::picture::Picture, Fault> p = std::unexpected(Fault::Undecodable);
    // The decode's working memory and the helper's own needs, for
    // whatever the picture's header said: an allocation past them fails,
    // and the picture is too large.
    namespace memory = tovalo_app::picture_helper::memory;
    memory::limit_data(q.max_memory + own_needs());
    g_refused_before = memory::refused();
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        std::string_view bytes(static_cast<const char*>(map), size_t(st.st_size));
        g_decoding = 1;
        try {
          p = q.kind == wire::kDrawing ? tovalo_app::picture_helper::draw_svg(bytes, int(q.box), q.square != 0, bounds.limits)
                                       : tovalo_app::picture_helper::decode_raster(bytes, bounds);
        } catch (const std::bad_alloc&) {
          p = std::unexpected(Fault::TooLarge);
        }
        g_decoding = 0;
        ::munmap(map, size_t(st.st_size));
      }
    }
    // A library that met a refused allocation may still have drawn
    // something (a drawing without the picture it could not hold): not the
    // picture asked for.
    if (memory::refused() != g_refused_before) p = std::unexpected(Fault::TooLarge);
    ::close(fd);
    wire::Answer a;
    if (!p) {
      a.fault = 1 + uint32_t(p.error());
    } else {
      a.width = uint32_t(p->width);
      a.height = uint32_t(p->height);
      a.premultiplied = p->premultiplied ? 1 : 0;
      a.source_w = uint32_t(p->source_width);
      a.source_h = uint32_t(p->source_height);
    }
    if (!write_all(&a, sizeof a) || (p && !write_all(p->rgba.data(), p->rgba.size()))) ::_exit(5);
  }
}
