// The picture helper's memory: the limit the kernel holds the whole process
// to, and the allocations refused under it.
//
// A decode's cost is checked on the picture's header (decode.h), but what a
// decoder does with a header's promise is not ours to see: a stream that
// inflates far past the size its header gives, a drawing whose embedded
// picture or filter chain takes more than its canvas. The kernel's limit on
// the process's data holds for all of them; an allocation past it fails in
// the library that asked, and that failure is counted here, so that a
// decode that met it is answered "too large", whatever the library made of
// it (an error, a drawing missing the part it could not hold).
#pragma once

#include <cstdint>

namespace tovalo_app::picture_helper::memory {

// Notes what the process holds at its start, before any picture: the limit
// is counted from there.
void note_start();

// Limits the process's data (its heap and every private writable mapping,
// the libraries' threads' stacks among them) to `bytes` above what it held
// at its start. False when the kernel refused, or in a sanitized build,
// whose allocator reserves its own memory and is left unlimited.
bool limit_data(uint64_t bytes);

// Allocations the C library refused since the process started: each one
// a request that the limit (or the machine) could not meet.
uint64_t refused();

// Whether this build counts refused allocations (not a sanitized one, whose
// allocator is the sanitizer's).
bool counts_refusals();

}  // namespace tovalo_app::picture_helper::memory
