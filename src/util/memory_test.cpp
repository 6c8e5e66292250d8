#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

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
