// Patterns prepared for one query run, and the three pure functions the
// inner loop of every search calls: does a pattern match a subject, do all
// literal parts occur as whole words, and how relevant is a matching name.
//
// They allocate nothing and hold no state, and are called from many
// workers at once on the same read-only patterns. Every one is linear in
// the subject: parts match left to right, each taking its leftmost
// occurrence, so there is never a backtrack over "*".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/query/finder.h"
#include "engine/query/parse.h"
#include "engine/query/wild.h"

namespace engine::query {

struct CPart {
  // Present exactly when the part is non-empty and holds no "?".
  std::optional<Finder> finder;
  std::string bytes;
  // Present exactly when the part holds a "?". Held apart: a long query
  // has very many plain parts, which should stay small.
  std::shared_ptr<const WildMatcher> wild;
};

struct CPattern {
  std::vector<CPart> parts;
  bool anchored_start = false;
  bool anchored_end = false;
  // No subject shorter than this can match: every part byte takes at least
  // one subject byte, and parts never overlap.
  size_t min_len = 0;
  // What testing one subject byte against the whole pattern costs at most,
  // in the work units of a search's budget: a unit per part, and a "?"
  // part's automaton words each.
  uint32_t cost = 1;

  static CPattern compile(const Pattern& pattern);
};

bool match_pattern(std::string_view subject, const CPattern& pattern);

// Whether every part with a finder, of every pattern, occurs at least once
// with a non-word byte (or the subject's edge) on both sides.
bool all_parts_word_bounded(std::string_view subject, std::span<const CPattern> patterns);

// Relevance of a matching name, from the first part of the first pattern:
// 3 when it matches at the start, 2 when it occurs as a whole word, else 1.
uint8_t score_of(std::string_view subject, std::span<const CPattern> name_patterns);

// The same score when it is at least `at_least`, else 0; the word test
// that tells 2 from 1 is skipped when neither would do. A search that
// already holds all the rows it keeps asks only for scores that could
// still enter them.
uint8_t score_of(std::string_view subject, std::span<const CPattern> name_patterns, uint8_t at_least);

// A byte of 0x80 and above, "_", a digit or an ASCII letter.
inline bool is_word_byte(unsigned char c) {
  return c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// Whether the finder's needle occurs in `s` bounded by non-word bytes.
bool has_word_bounded(std::string_view s, const Finder& finder);

}  // namespace engine::query
