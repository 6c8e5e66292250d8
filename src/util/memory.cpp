#include "util/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace util::memory {

void return_free_memory() { ::malloc_trim(0); }

void use_few_arenas() { ::mallopt(M_ARENA_MAX, 2); }

void map_big_blocks() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

void keep_big_blocks_in_heap() {
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_TOP_PAD, 1 << 20);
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
