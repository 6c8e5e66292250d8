// tovalo_picture: decodes one picture for the application and exits. The
// application starts it for every picture of a file it does not control
// and ends it at its deadline, so a file that keeps a decoder busy costs
// that one process, never a thread of the application or its memory.
//
//   tovalo_picture <parent pid> raster <max pixels> <max side>
//   tovalo_picture <parent pid> svg <max pixels> <max side> <box> <square: 0|1>
//
// The file's bytes come on standard input; standard output gets the answer
// (four 32-bit words in the machine's order: 0 or the fault's number, width,
// height, 1 when premultiplied) and, on success, width × height × 4 bytes.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/picture_helper/decode.h"

namespace {

using tovalo_app::platform::picture::Fault;
using tovalo_app::platform::picture::Limits;
using tovalo_app::platform::picture::Picture;

// More than any picture the application reads (it refuses larger files).
constexpr size_t kMaxInput = 64u << 20;

bool number(const char* s, long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(s, &end, 10);
  return errno == 0 && end != s && *end == '\0';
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
  long long parent = 0;
  if (argc < 5 || !number(argv[1], parent)) return 2;
  // Gone with the application, whatever it was doing when it went.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != pid_t(parent)) return 3;
  const std::string kind = argv[2];
  long long max_pixels = 0, max_side = 0, box = 0, square = 0;
  if (!number(argv[3], max_pixels) || !number(argv[4], max_side) || max_pixels <= 0 || max_side <= 0) return 2;
  if (kind == "svg" && (argc != 7 || !number(argv[5], box) || !number(argv[6], square) || box <= 0 || box > max_side))
    return 2;
  if (kind != "svg" && (kind != "raster" || argc != 5)) return 2;
  Limits limits;
  limits.max_pixels = uint64_t(max_pixels);
  limits.max_side = int(max_side);

  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    ssize_t r = ::read(0, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 4;
    if (r == 0) break;
    if (bytes.size() + size_t(r) > kMaxInput) return 4;
    bytes.append(buf, size_t(r));
  }

  auto p = kind == "svg" ? tovalo_app::picture_helper::draw_svg(bytes, int(box), square != 0, limits)
                         : tovalo_app::picture_helper::decode_raster(bytes, limits);
  uint32_t head[4] = {0, 0, 0, 0};
  if (!p) {
    head[0] = 1 + uint32_t(p.error());
  } else {
    head[1] = uint32_t(p->width);
    head[2] = uint32_t(p->height);
    head[3] = p->premultiplied ? 1 : 0;
  }
  bool ok = write_all(head, sizeof head) && (!p || write_all(p->rgba.data(), p->rgba.size()));
  // Straight out: what the decoders leave behind goes with the process.
  ::_exit(ok ? 0 : 5);
}
