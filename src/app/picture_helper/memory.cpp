#include "app/picture_helper/memory.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TVL_PICTURE_OWN_ALLOCATOR 0
#else
#define TVL_PICTURE_OWN_ALLOCATOR 1
#endif

namespace tovalo_app::picture_helper::memory {
namespace {

std::atomic<uint64_t> g_refused{0};
uint64_t g_start_data = 0;

[[maybe_unused]] void note_refusal() { g_refused.fetch_add(1, std::memory_order_relaxed); }

// The process's data now (VmData), in bytes; 0 when unknown.
uint64_t data_now() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 0;
  char line[256];
  uint64_t kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmData:", 7) == 0) {
      kb = std::strtoull(line + 7, nullptr, 10);
      break;
    }
  std::fclose(f);
  return kb * 1024;
}

}  // namespace

void note_start() { g_start_data = data_now(); }

bool limit_data(uint64_t bytes) {
  if (!TVL_PICTURE_OWN_ALLOCATOR) return false;
  rlimit now{};
  if (::getrlimit(RLIMIT_DATA, &now) != 0) return false;
  rlim_t want = g_start_data + bytes < g_start_data ? RLIM_INFINITY : rlim_t(g_start_data + bytes);
  if (now.rlim_max != RLIM_INFINITY && want > now.rlim_max) want = now.rlim_max;
  rlimit next{want, now.rlim_max};
  return ::setrlimit(RLIMIT_DATA, &next) == 0;
}

uint64_t refused() { return g_refused.load(std::memory_order_relaxed); }

bool counts_refusals() { return TVL_PICTURE_OWN_ALLOCATOR; }

}  // namespace tovalo_app::picture_helper::memory

#if TVL_PICTURE_OWN_ALLOCATOR
// The C library's allocator under its own names, behind the standard ones
// this executable defines: every library in the process (the drawing
// library's, the image loaders', the C++ runtime's) allocates through
// these, and each request the allocator could not meet is counted before
// the library sees its failure. Freeing is the C library's own, untouched.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
void* counted(void* p, bool asked) {
  if (!p && asked) tovalo_app::picture_helper::memory::note_refusal();
  return p;
}
}  // namespace

extern "C" {
void* malloc(size_t n) noexcept { return counted(__libc_malloc(n), n != 0); }
void* calloc(size_t k, size_t n) noexcept { return counted(__libc_calloc(k, n), k != 0 && n != 0); }
// realloc(p, 0) frees p and answers nothing: no refusal.
void* realloc(void* p, size_t n) noexcept { return counted(__libc_realloc(p, n), n != 0); }
void* memalign(size_t align, size_t n) noexcept { return counted(__libc_memalign(align, n), n != 0); }
void* aligned_alloc(size_t align, size_t n) noexcept { return counted(__libc_memalign(align, n), n != 0); }
int posix_memalign(void** out, size_t align, size_t n) noexcept {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = counted(__libc_memalign(align, n), n != 0);
  if (!p && n != 0) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif
