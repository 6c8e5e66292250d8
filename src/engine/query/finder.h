// Forward substring search for one needle, prepared once per query and then
// shared read-only by every worker of a pass.
//
// The hot loop is a SIMD filter on the needle's two rarest bytes (by how
// often they occur in file names), which skips a whole 32-byte block of
// haystack at a time and verifies only positions where both bytes sit.
// Verification alone could cost haystack length times needle length on a
// hostile input (a periodic needle in a periodic name), so long needles
// also carry a Knuth-Morris-Pratt table and switch to it once verification
// stops paying for itself: every search is linear in the haystack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::query {

class Finder {
 public:
  static constexpr size_t npos = std::string_view::npos;

  explicit Finder(std::string_view needle);

  std::string_view needle() const { return needle_; }
  size_t size() const { return needle_.size(); }

  // Start of the leftmost occurrence at or after `from`, or npos. An empty
  // needle occurs at `from` itself (when from <= hay.size()).
  size_t find(std::string_view hay, size_t from = 0) const;

  // Calls f(start) for each occurrence, left to right, overlapping ones
  // included, until f returns true; returns whether it did. Linear in the
  // haystack however many occurrences there are.
  template <typename F>
  bool any_occurrence(std::string_view hay, F&& f) const;

 private:
  // Needles up to this length verify candidates directly: the cost per
  // candidate is bounded by a constant.
  static constexpr size_t kShort = 32;

  size_t kmp_find(const char* hay, size_t n, size_t from) const;
  template <typename F>
  bool kmp_each(const char* hay, size_t n, F& f) const;

  std::string needle_;
  uint32_t rare1_ = 0;  // positions of the two rarest needle bytes
  uint32_t rare2_ = 0;
  std::vector<uint32_t> fail_;  // prefix function, long needles only
};

template <typename F>
bool Finder::any_occurrence(std::string_view hay, F&& f) const {
  const size_t m = needle_.size();
  if (m == 0 || m > hay.size()) return false;
  if (m > kShort) return kmp_each(hay.data(), hay.size(), f);
  for (size_t p = find(hay, 0); p != npos; p = find(hay, p + 1))
    if (f(p)) return true;
  return false;
}

template <typename F>
bool Finder::kmp_each(const char* hay, size_t n, F& f) const {
  const size_t m = needle_.size();
  const char* nd = needle_.data();
  size_t q = 0;
  for (size_t i = 0; i < n; ++i) {
    while (q > 0 && hay[i] != nd[q]) q = fail_[q - 1];
    if (hay[i] == nd[q]) ++q;
    if (q == m) {
      if (f(i + 1 - m)) return true;
      q = fail_[q - 1];
    }
  }
  return false;
}

}  // namespace engine::query
