#include "engine/query/pattern.h"

#include <algorithm>
#include <cstring>

namespace engine::query {

CPattern CPattern::compile(const Pattern& pattern) {
  CPattern cp;
  cp.anchored_start = pattern.anchored_start;
  cp.anchored_end = pattern.anchored_end;
  cp.parts.reserve(pattern.parts.size());
  uint64_t cost = 0;
  for (const std::string& b : pattern.parts) {
    CPart part;
    part.bytes = b;
    if (b.find(kAnyChar) != std::string::npos)
      part.wild = std::make_shared<const WildMatcher>(b);
    else if (!b.empty())
      part.finder.emplace(b);
    cp.min_len += b.size();
    cost += part.wild ? part.wild->cost_per_char() : 1;
    cp.parts.push_back(std::move(part));
  }
  cp.cost = static_cast<uint32_t>(std::clamp<uint64_t>(cost, 1, UINT32_MAX));
  return cp;
}

bool match_pattern(std::string_view s, const CPattern& cp) {
  const size_t np = cp.parts.size();
  if (np == 0) return true;
  const size_t n = s.size();
  if (n < cp.min_len) return false;
  size_t cur = 0;
  for (size_t i = 0; i < np; ++i) {
    const CPart& part = cp.parts[i];
    const bool anchored_last = cp.anchored_end && i + 1 == np;
    const size_t m = part.bytes.size();
    if (i == 0 && cp.anchored_start) {
      if (part.wild) {
        cur = compare_part_at(part.bytes, s, 0);
        if (cur == std::string_view::npos) return false;
      } else {
        if (std::memcmp(s.data(), part.bytes.data(), m) != 0) return false;  // n >= min_len >= m
        cur = m;
      }
      if (anchored_last && cur != n) return false;
      continue;
    }
    if (part.wild) {
      if (anchored_last) return part.wild->matches_to_end(s, cur);
      cur = part.wild->find_end(s, cur);
      if (cur == std::string_view::npos) return false;
    } else {
      if (n - cur < m) return false;
      if (anchored_last) return std::memcmp(s.data() + n - m, part.bytes.data(), m) == 0;
      if (!part.finder) continue;  // an empty part occurs at the cursor
      const size_t at = part.finder->find(s, cur);
      if (at == Finder::npos) return false;
      cur = at + m;
    }
  }
  return true;
}

bool has_word_bounded(std::string_view s, const Finder& finder) {
  const size_t m = finder.size();
  const size_t n = s.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (m == 1) {
    // A name is a few dozen bytes: looking at each costs less than a
    // library search per occurrence.
    const auto c = static_cast<unsigned char>(finder.needle()[0]);
    for (size_t at = 0; at < n; ++at)
      if (p[at] == c && (at == 0 || !is_word_byte(p[at - 1])) && (at + 1 == n || !is_word_byte(p[at + 1])))
        return true;
    return false;
  }
  return finder.any_occurrence(s, [&](size_t at) {
    return (at == 0 || !is_word_byte(p[at - 1])) && (at + m == n || !is_word_byte(p[at + m]));
  });
}

bool all_parts_word_bounded(std::string_view s, std::span<const CPattern> patterns) {
  for (const CPattern& cp : patterns)
    for (const CPart& part : cp.parts)
      if (part.finder && !has_word_bounded(s, *part.finder)) return false;
  return true;
}

uint8_t score_of(std::string_view s, std::span<const CPattern> name_patterns) { return score_of(s, name_patterns, 1); }

uint8_t score_of(std::string_view s, std::span<const CPattern> name_patterns, uint8_t at_least) {
  if (name_patterns.empty()) return 3;
  const CPattern& first = name_patterns.front();
  if (first.parts.empty()) return 3;
  const CPart& part = first.parts.front();
  if (part.bytes.empty()) return 3;
  if (compare_part_at(part.bytes, s, 0) != std::string_view::npos) return 3;
  if (at_least > 2) return 0;
  const uint8_t low = at_least <= 1 ? 1 : 0;
  if (part.wild || !part.finder) return low;
  return has_word_bounded(s, *part.finder) ? 2 : low;
}

}  // namespace engine::query
