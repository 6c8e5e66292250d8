#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Big blocks freed between small ones still in use leave at once, also
// after blocks of their size were freed before (when the allocator would
// otherwise start taking them from the heap). First in this file: blocks
// the next test frees would otherwise be there to serve these from the
// heap.
TEST(Memory, BigBlocksLeaveWhenFreedEvenAfterEarlierOnes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator is not the C library's";
#endif
  util::memory::map_big_blocks();
  constexpr size_t kBlocks = 40, kSize = 2 << 20;  // 80 MiB
  std::vector<std::unique_ptr<char[]>> pins;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<char[]>> big(kBlocks);
    for (auto& b : big) {
      b.reset(new char[kSize]);
      std::memset(b.get(), 1, kSize);
      pins.emplace_back(new char[64]);  // something small and live after each
    }
    const uint64_t full = util::memory::resident_bytes();
    ASSERT_GT(full, 0u);
    big.clear();
    const uint64_t after = util::memory::resident_bytes();
    EXPECT_LT(after + 60'000'000, full) << "round " << round << ": before " << full << " after " << after;
  }
}

// Freed blocks between blocks still in use cannot leave the heap by its
// top; handing them back must still lower the resident memory.
TEST(Memory, FreedBlocksInsideTheHeapGoBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers bring their own allocator, which the C library's trim
  // cannot reach.
  GTEST_SKIP() << "the sanitizer's allocator is not the C library's";
#endif
  constexpr size_t kBlocks = 200'000, kSize = 400;  // about 80 MB
  std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
  for (auto& b : blocks) {
    b.reset(new char[kSize]);
    std::memset(b.get(), 1, kSize);
  }
  const uint64_t full = util::memory::resident_bytes();
  ASSERT_GT(full, 0u);
  for (size_t i = 0; i < kBlocks; ++i)
    if (i % 256 != 0) blocks[i].reset();
  util::memory::return_free_memory();
  const uint64_t after = util::memory::resident_bytes();
  EXPECT_LT(after + 40'000'000, full) << "before " << full << " after " << after;
}

}  // namespace
