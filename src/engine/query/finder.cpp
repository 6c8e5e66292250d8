#include "engine/query/finder.h"

#include <immintrin.h>

#include <cstring>

namespace engine::query {
namespace {

// How often a byte turns up in file and folder names, on a rough scale of
// 0 (never) to 255 (everywhere). Only the ranking matters: the filter keys
// on the two bytes of the needle least likely to match by chance.
unsigned commonness(unsigned char c) {
  static constexpr char kLetters[] = "etaoinsrhldcumfpgwybvkxjqz";  // English, most frequent first
  if (c >= 'a' && c <= 'z') {
    for (unsigned i = 0; kLetters[i]; ++i)
      if (kLetters[i] == static_cast<char>(c)) return 200 - i * 5;
  }
  if (c == '.' || c == '/') return 230;
  if (c == '_' || c == '-' || c == ' ') return 170;
  if (c >= '0' && c <= '9') return c <= '2' ? 150 : 130;
  if (c >= 'A' && c <= 'Z') return 90;
  if (c >= 0x80 && c <= 0xBF) return 160;  // continuation bytes: every non-ASCII character has them
  if (c >= 0xE3 && c <= 0xE9) return 140;  // lead bytes of CJK characters
  if (c >= 0xC2) return 100;
  if (c < 0x20) return 5;
  return 40;  // other punctuation
}

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

struct Scan {
  const char* h;
  const char* nd;
  size_t m;
  uint32_t r1, r2;
  bool budgeted;  // long needle: give up on verification when it costs too much
};

// Verification work allowed before a long needle falls back to the
// prefix-function scan: a few bytes per haystack byte passed.
inline bool over_budget(uint64_t work, size_t scanned, size_t m) { return work > 4 * scanned + 8 * m; }

// Scalar scan of candidate starts [p, last]. On budget exhaustion sets
// *resume to the first start not yet examined.
size_t scan_tail(const Scan& s, size_t from, size_t p, size_t last, uint64_t& work, size_t* resume) {
  const char c1 = s.nd[s.r1], c2 = s.nd[s.r2];
  for (; p <= last; ++p) {
    if (s.h[p + s.r1] != c1 || s.h[p + s.r2] != c2) continue;
    if (std::memcmp(s.h + p, s.nd, s.m) == 0) return p;
    if (s.budgeted) {
      work += s.m;
      if (over_budget(work, p - from, s.m)) {
        *resume = p + 1;
        return Finder::npos;
      }
    }
  }
  return Finder::npos;
}

size_t scan_sse2(const Scan& s, size_t from, size_t last, size_t* resume) {
  const __m128i v1 = _mm_set1_epi8(s.nd[s.r1]);
  const __m128i v2 = _mm_set1_epi8(s.nd[s.r2]);
  uint64_t work = 0;
  size_t p = from;
  // A block of 16 candidate starts reads up to h[p + 15 + r], within the
  // haystack while p + 15 <= last since r < m.
  while (p <= last && last - p >= 15) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.h + p + s.r1));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.h + p + s.r2));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2))));
    while (mask) {
      size_t q = p + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(s.h + q, s.nd, s.m) == 0) return q;
      if (s.budgeted) {
        work += s.m;
        if (over_budget(work, q - from, s.m)) {
          *resume = q + 1;
          return Finder::npos;
        }
      }
      mask &= mask - 1;
    }
    p += 16;
  }
  return scan_tail(s, from, p, last, work, resume);
}

[[gnu::target("avx2")]] size_t scan_avx2(const Scan& s, size_t from, size_t last, size_t* resume) {
  const __m256i v1 = _mm256_set1_epi8(s.nd[s.r1]);
  const __m256i v2 = _mm256_set1_epi8(s.nd[s.r2]);
  uint64_t work = 0;
  size_t p = from;
  while (p <= last && last - p >= 31) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.h + p + s.r1));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.h + p + s.r2));
    auto mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, v1), _mm256_cmpeq_epi8(b, v2))));
    while (mask) {
      size_t q = p + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(s.h + q, s.nd, s.m) == 0) return q;
      if (s.budgeted) {
        work += s.m;
        if (over_budget(work, q - from, s.m)) {
          *resume = q + 1;
          return Finder::npos;
        }
      }
      mask &= mask - 1;
    }
    p += 32;
  }
  return scan_tail(s, from, p, last, work, resume);
}

}  // namespace

Finder::Finder(std::string_view needle) : needle_(needle) {
  const size_t m = needle_.size();
  if (m >= 2) {
    unsigned best = ~0u;
    for (size_t i = 0; i < m; ++i) {
      unsigned c = commonness(static_cast<unsigned char>(needle_[i]));
      if (c < best) {
        best = c;
        rare1_ = static_cast<uint32_t>(i);
      }
    }
    best = ~0u;
    for (size_t i = 0; i < m; ++i) {
      if (i == rare1_) continue;
      // Among equally rare bytes take the last, far from the first pick.
      unsigned c = commonness(static_cast<unsigned char>(needle_[i]));
      if (c <= best) {
        best = c;
        rare2_ = static_cast<uint32_t>(i);
      }
    }
  }
  if (m > kShort) {
    fail_.assign(m, 0);
    uint32_t k = 0;
    for (size_t i = 1; i < m; ++i) {
      while (k > 0 && needle_[i] != needle_[k]) k = fail_[k - 1];
      if (needle_[i] == needle_[k]) ++k;
      fail_[i] = k;
    }
  }
}

size_t Finder::find(std::string_view hay, size_t from) const {
  const size_t n = hay.size();
  const size_t m = needle_.size();
  if (from > n) return npos;
  if (m == 0) return from;
  if (m > n - from) return npos;
  const char* h = hay.data();
  if (m == 1) {
    const void* p = std::memchr(h + from, needle_[0], n - from);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - h) : npos;
  }
  const size_t last = n - m;
  Scan s{h, needle_.data(), m, rare1_, rare2_, m > kShort};
  size_t resume = npos;
  size_t r = cpu_has_avx2() ? scan_avx2(s, from, last, &resume) : scan_sse2(s, from, last, &resume);
  if (r != npos || resume == npos) return r;
  return kmp_find(h, n, resume);
}

size_t Finder::kmp_find(const char* hay, size_t n, size_t from) const {
  const size_t m = needle_.size();
  const char* nd = needle_.data();
  size_t q = 0;
  for (size_t i = from; i < n; ++i) {
    while (q > 0 && hay[i] != nd[q]) q = fail_[q - 1];
    if (hay[i] == nd[q]) ++q;
    if (q == m) return i + 1 - m;
  }
  return npos;
}

}  // namespace engine::query
