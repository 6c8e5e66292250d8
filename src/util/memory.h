// The allocator's free memory handed back to the system. A crawl allocates
// and frees hundreds of megabytes in records and folder lists; without this
// they stay in the allocator's free lists and count as the daemon's resident
// memory for as long as it runs.
#pragma once

#include <cstdint>

namespace util::memory {

// Returns the free pages of every allocator arena to the system.
void return_free_memory();

// This process's resident memory in bytes (0 when unknown).
uint64_t resident_bytes();

}  // namespace util::memory
