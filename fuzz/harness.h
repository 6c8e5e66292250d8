// One fuzz harness: a function that takes any bytes and must neither crash
// nor trip a sanitizer nor break the invariant it checks. The same source
// builds two ways: with the corpus runner (runner.cpp) as a regression test
// under g++ and the sanitizers, and with libFuzzer under clang for fuzzing
// by hand (fuzz/run.sh).
#pragma once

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
