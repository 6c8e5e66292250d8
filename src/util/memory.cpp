#include "util/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "util/pool.h"

namespace util::memory {

void return_free_memory() { ::malloc_trim(0); }

void use_few_arenas() { ::mallopt(M_ARENA_MAX, 2); }

void map_big_blocks() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

void keep_big_blocks_in_heap() {
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_TOP_PAD, 1 << 20);
}

std::optional<HugeStretch> heap_on_huge_pages(size_t bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)bytes;
  return std::nullopt;
#else
  constexpr uintptr_t kSmallFirst = 4 << 10;
  constexpr uintptr_t kChunkHead = 2 * sizeof(size_t);
  if (bytes == 0) return std::nullopt;
  auto align_up = [](uintptr_t v, uintptr_t a) { return (v + a - 1) & ~(a - 1); };
  // The allocator's top block runs from `top` to the program break; new
  // blocks are cut from its low end.
  auto brk_now = [] { return reinterpret_cast<uintptr_t>(::sbrk(0)); };
  const uintptr_t brk = brk_now();
  const uintptr_t top = brk - ::mallinfo2().keepcost;
  if (brk == uintptr_t(-1) || top >= brk || top % 16 != 0) return std::nullopt;
  const uintptr_t begin = align_up(top + kSmallFirst + kChunkHead, kHugePage);
  const uintptr_t end = begin + align_up(bytes, kHugePage);

  // 1. Grow the heap past the stretch without touching it: one block from
  // `top` to beyond its end, freed at once. Its split writes a header only
  // past `end`, and freeing it merges it back into the top block, whose
  // header sits at `top`. A page touched inside the stretch before the
  // advice would keep its 2 MiB from becoming one page.
  const size_t span = end + 2 * 4096 - top;
  void* grow = ::malloc(span - kChunkHead);
  if (!grow) return std::nullopt;
  const bool from_top = reinterpret_cast<uintptr_t>(grow) == top + kChunkHead;
  ::free(grow);
  if (!from_top || brk_now() < end + 2 * 4096 || ::mallinfo2().keepcost < end - top) return std::nullopt;

  // 2. The advice, on pages nothing has touched yet.
  if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0) return std::nullopt;

  // 3. A block that is never freed fills the heap up to just below the
  // stretch (less the first small blocks' room), so the next blocks are
  // cut from there up into it. It costs address space only: its pages are
  // never touched.
  const uintptr_t fill_end = begin - kSmallFirst;
  void* filler = ::malloc(fill_end - top - sizeof(size_t));
  if (!filler) return std::nullopt;
  if (reinterpret_cast<uintptr_t>(filler) != top + kChunkHead) {
    ::free(filler);
    return std::nullopt;
  }
  return HugeStretch{begin, end};
#endif
}

void touch_pages(void* p, size_t bytes) {
  constexpr uintptr_t kPage = 4096;
  // Below this, one thread is done before the pool wakes up.
  constexpr size_t kParallel = 4 << 20;
  if (bytes == 0) return;
  // The pages that hold the range, whole: asking the kernel to fill them
  // in changes no byte, so rounding out is safe.
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes + kPage - 1) & ~(kPage - 1);
  const size_t pages = (end - begin) / kPage;
#ifdef MADV_HUGEPAGE
  // A large range gets whole 2 MiB pages where it holds them. On a virtual
  // machine the first write to each fresh 4 KiB page costs a trip to the
  // host even when the kernel has already filled the page in (64 MiB cost
  // some 150 ms filled in either way, against 6 ms in 2 MiB pages). Only
  // the aligned inside of the range is advised, so no neighbour's memory
  // changes; where the kernel has no huge page to give, it fills in small
  // ones as before.
  if (bytes >= kParallel) {
    const uintptr_t hb = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t he = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHugePage - 1);
    if (he > hb) (void)::madvise(reinterpret_cast<void*>(hb), he - hb, MADV_HUGEPAGE);
  }
#endif
  auto touch = [&](size_t b, size_t e) {
    // One call fills a run of pages without a fault per page, which on a
    // virtual machine is several times cheaper; a kernel without it gets
    // a write per page.
#ifdef MADV_POPULATE_WRITE
    if (::madvise(reinterpret_cast<void*>(begin + b * kPage), (e - b) * kPage, MADV_POPULATE_WRITE) == 0) return;
#endif
    // Only bytes inside the range are rewritten: the first and last pages
    // may hold other objects that other threads write meanwhile.
    const uintptr_t first = reinterpret_cast<uintptr_t>(p);
    const uintptr_t last = first + bytes - 1;
    for (size_t i = b; i < e; ++i) {
      const uintptr_t at = std::clamp(begin + i * kPage, first, last);
      auto* byte = reinterpret_cast<volatile unsigned char*>(at);
      *byte = *byte;
    }
  };
  if (bytes < kParallel)
    touch(0, pages);
  else
    util::pool::parallel_for(pages, 256, touch);
}

uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace util::memory
