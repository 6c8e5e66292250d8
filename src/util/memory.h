// The allocator's free memory handed back to the system. A crawl allocates
// and frees hundreds of megabytes in records and folder lists; without this
// they stay in the allocator's free lists and count as the daemon's resident
// memory for as long as it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace util::memory {

// The size of a huge page on the machines this runs on (x86-64), and the
// boundary a block must start on to lie on them.
inline constexpr size_t kHugePage = size_t{2} << 20;

// Returns the free pages of every allocator arena to the system.
void return_free_memory();

// Limits the allocator to two arenas. With one arena per thread, the
// crawl's workers leave their freed records scattered over arenas of their
// own, where they neither serve the next crawl nor leave the process; with
// two, memory after a rescan is what it was before. Call before threads
// start.
void use_few_arenas();

// Serves every block of 1 MiB or more with a mapping of its own, returned
// to the system when it is freed. By default the allocator raises that
// threshold to the largest block freed so far, so after the first crawl an
// index's tables come from the heap, and the free space the next crawl
// leaves between live blocks stays resident. Call before threads start.
void map_big_blocks();

// The opposite, for a short process that reads one large answer: every
// block stays in the heap, freed space is kept, and the heap grows a
// megabyte at a time. Left to the defaults, each large buffer would be a
// mapping of its own, faulted in page by page and unmapped again; on a
// virtual machine those faults and unmaps cost more than reading the
// answer. Kept in the heap, the pages of a freed buffer serve the next.
void keep_big_blocks_in_heap();

// Where the heap's huge-page stretch lies, when there is one.
struct HugeStretch {
  uintptr_t begin = 0;
  uintptr_t end = 0;
};

// For a short single-threaded process that is about to fill a few hundred
// kilobytes of fresh heap: lets the next `bytes` (rounded up to whole
// 2 MiB pages) of the heap come from transparent huge pages. On a virtual
// machine each first touch of a 4 KiB page costs some ten microseconds,
// against about a hundred for a whole 2 MiB page, so a thousand decoded
// hits cost one fault instead of a hundred. New blocks are cut from the
// last ordinary page below the stretch, then from the stretch; a caller
// that may use little of it faults its first page in (touch_pages) where
// that costs nothing, as while waiting for an answer. Call after
// keep_big_blocks_in_heap, before other threads start.
// Nothing when the heap cannot be arranged so (another allocator, a heap
// that is not contiguous, no huge-page advice); the heap is then as it was.
std::optional<HugeStretch> heap_on_huge_pages(size_t bytes);

// Makes the pages that hold [p, p + bytes) resident and writable, on all
// processors for a large range, for memory about to be filled serially:
// fresh memory costs a page fault per page on first touch, and on a
// virtual machine faults are slow. The range's bytes are left as they are.
// A large range is put on huge pages where it spans whole ones.
void touch_pages(void* p, size_t bytes);

// This process's resident memory in bytes (0 when unknown).
uint64_t resident_bytes();

}  // namespace util::memory
