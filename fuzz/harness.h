// One fuzz harness: a function that takes any bytes and must neither crash
// nor trip a sanitizer nor break the invariant it checks. The same source
// builds two ways: with the corpus runner (runner.cpp) as a regression test
// under g++ and the sanitizers, and with libFuzzer under clang for fuzzing
// by hand (fuzz/run.sh).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// A broken invariant: reported and turned into a crash the fuzzer keeps.
#define TVL_FUZZ_CHECK(cond)                                                    \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

// An anonymous file holding exactly the input, for the readers that take a
// descriptor or a path; the caller closes it.
inline int fuzz_memfd(const char* name, const uint8_t* data, size_t size) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  TVL_FUZZ_CHECK(fd >= 0);
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    TVL_FUZZ_CHECK(n > 0);
    off += static_cast<size_t>(n);
  }
  return fd;
}
