#include "util/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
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

// After the stretch is set up, the next blocks are cut from just below it
// up into it, and the heap serves and takes back blocks as before.
TEST(Memory, HugeStretchServesTheNextBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator is not the C library's";
#endif
  util::memory::keep_big_blocks_in_heap();
  auto stretch = util::memory::heap_on_huge_pages(3 << 20);
  ASSERT_TRUE(stretch.has_value());
  EXPECT_EQ(stretch->begin % (2 << 20), 0u);
  EXPECT_EQ(stretch->end - stretch->begin, uintptr_t{4} << 20);  // whole 2 MiB pages
  // Small blocks still come from below the stretch first.
  std::unique_ptr<char[]> small(new char[1000]);
  EXPECT_LT(reinterpret_cast<uintptr_t>(small.get()), stretch->begin);
  constexpr size_t kBig = 300 << 10;
  std::unique_ptr<char[]> big(new char[kBig]);
  const auto at = reinterpret_cast<uintptr_t>(big.get());
  EXPECT_GE(at, stretch->begin - (4 << 10));
  EXPECT_LE(at + kBig, stretch->end);
  std::memset(big.get(), 7, kBig);
  std::vector<std::unique_ptr<char[]>> more;
  for (int i = 0; i < 100; ++i) {
    more.emplace_back(new char[20'000]);
    std::memset(more.back().get(), i, 20'000);
  }
  EXPECT_EQ(big[kBig - 1], 7);
  more.clear();
  big.reset();
  std::unique_ptr<char[]> after(new char[kBig]);
  EXPECT_GE(reinterpret_cast<uintptr_t>(after.get()), stretch->begin - (4 << 10));
}

TEST(Memory, NoHugeStretchForNothing) { EXPECT_FALSE(util::memory::heap_on_huge_pages(0).has_value()); }

// Touching makes the pages of a fresh mapping resident, on the pool for a
// large range, and changes no byte inside the range or around it.
TEST(Memory, TouchPagesMakesAFreshRangeResidentWithinItsBounds) {
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{5000}, size_t{16} << 20}) {
    constexpr size_t kGuard = 64;
    std::vector<unsigned char> buf(bytes + 2 * kGuard + 4096, 0xAB);
    unsigned char* at = buf.data() + kGuard + 123;
    for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(i * 7);
    util::memory::touch_pages(at, bytes);
    for (size_t i = 0; i < kGuard + 123; ++i) ASSERT_EQ(buf[i], 0xAB) << bytes;
    for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(at[i], static_cast<unsigned char>(i * 7)) << bytes;
    for (size_t i = bytes; i < bytes + kGuard; ++i) ASSERT_EQ(at[i], 0xAB) << bytes;
  }
  const size_t big = size_t{32} << 20;
  void* p = ::mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const uint64_t before = util::memory::resident_bytes();
  util::memory::touch_pages(p, big);
  EXPECT_GE(util::memory::resident_bytes(), before + big * 3 / 4);
  ::munmap(p, big);
}

// A large range is advised onto huge pages over the whole 2 MiB pages
// inside it, and nowhere else: the kernel then marks just that stretch of
// the mapping eligible.
TEST(Memory, TouchPagesAdvisesHugePagesOnlyInsideTheRange) {
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode((std::istreambuf_iterator<char>(thp)), std::istreambuf_iterator<char>());
  if (mode.find("[madvise]") == std::string::npos) GTEST_SKIP() << "huge pages are not given on advice here: " << mode;
  constexpr size_t kHuge = 2 << 20;
  const size_t span = 16 * kHuge;
  auto* raw = static_cast<char*>(::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(raw, MAP_FAILED);
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHuge - 1) & ~(kHuge - 1));
  // From just past one huge page's start to the middle of a later one: the
  // whole huge pages inside are the second up to the one before the last.
  char* from = aligned + 4096;
  const size_t bytes = 6 * kHuge;
  util::memory::touch_pages(from, bytes);
  // Each mapping's start, end and whether it may have huge pages.
  struct Area {
    uintptr_t begin, end;
    bool eligible;
  };
  std::vector<Area> areas;
  std::ifstream smaps("/proc/self/smaps");
  for (std::string line; std::getline(smaps, line);) {
    unsigned long b = 0, e = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &b, &e) == 2) {
      areas.push_back({b, e, false});
    } else if (line.rfind("THPeligible:", 0) == 0 && !areas.empty()) {
      areas.back().eligible = line.find('1') != std::string::npos;
    }
  }
  auto eligible_at = [&](const char* p) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    for (const Area& a : areas)
      if (a.begin <= at && at < a.end) return a.eligible;
    ADD_FAILURE() << "no mapping holds " << static_cast<const void*>(p);
    return false;
  };
  EXPECT_FALSE(eligible_at(aligned));
  EXPECT_TRUE(eligible_at(aligned + kHuge));
  EXPECT_TRUE(eligible_at(aligned + 5 * kHuge));
  EXPECT_FALSE(eligible_at(aligned + 6 * kHuge));
  EXPECT_FALSE(eligible_at(raw + span - 1));
  ::munmap(raw, span);
}

}  // namespace
