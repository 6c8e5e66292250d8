// tovalo_picture: decodes pictures for the application. Each thread of the
// application that decodes pictures has one, started with its first
// picture and kept for the next ones; the application kills it when a
// picture overruns its deadline (and starts another for the next picture),
// so a file that keeps a decoder busy costs that one process, never a
// thread of the application or its memory.
//
//   tovalo_picture <parent pid>
//
// Standard input and output are one socket to the application. A request:
// four 32-bit words (kind: 1 raster, 2 drawing; box; square: 0 or 1; most
// pixels on a side), two 64-bit words (most pixels; length), then that many
// bytes of the file. The answer: four 32-bit words (0 or the fault's number
// plus one, width, height, 1 when premultiplied) and, on success, width ×
// height × 4 bytes. All in the machine's order. The helper ends when the
// application closes its side.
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

// More than any picture the application reads (it refuses larger files).
constexpr uint64_t kMaxInput = 64u << 20;

struct Request {
  uint32_t kind, box, square, max_side;
  uint64_t max_pixels, length;
};

// False at the end of the input, or on a fault.
bool read_all(void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(0, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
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
  for (;;) {
    Request q{};
    if (!read_all(&q, sizeof q)) ::_exit(0);
    if (q.length > kMaxInput || q.max_side == 0 || q.max_pixels == 0 || (q.kind != 1 && q.kind != 2) ||
        (q.kind == 2 && (q.box == 0 || q.box > q.max_side)))
      ::_exit(2);
    std::string bytes(size_t(q.length), '\0');
    if (!read_all(bytes.data(), bytes.size())) ::_exit(4);
    Limits limits;
    limits.max_pixels = q.max_pixels;
    limits.max_side = int(q.max_side);
    auto p = q.kind == 2 ? tovalo_app::picture_helper::draw_svg(bytes, int(q.box), q.square != 0, limits)
                         : tovalo_app::picture_helper::decode_raster(bytes, limits);
    uint32_t head[4] = {0, 0, 0, 0};
    if (!p) {
      head[0] = 1 + uint32_t(p.error());
    } else {
      head[1] = uint32_t(p->width);
      head[2] = uint32_t(p->height);
      head[3] = p->premultiplied ? 1 : 0;
    }
    if (!write_all(head, sizeof head) || (p && !write_all(p->rgba.data(), p->rgba.size()))) ::_exit(5);
  }
}
