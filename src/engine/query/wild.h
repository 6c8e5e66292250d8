// Matching of one pattern part that holds "?" wildcards.
//
// Such a part is a fixed sequence of symbols (a literal character, or "?"
// for any one character), so finding where it occurs is a shift-and
// automaton run over the subject's characters: one pass, a few word
// operations per character, however the part and the subject look. Comparing
// the part at every start instead would cost subject length times part
// length, which a long query can make arbitrarily large.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/query/parse.h"
#include "util/utf8.h"

namespace engine::query {

using util::char_len;

// Compares `part` with `s` from `pos`: kAnyChar takes one character of the
// subject, every other byte must be equal. The end of the comparison, or
// npos on a mismatch or when the subject runs out.
size_t compare_part_at(std::string_view part, std::string_view s, size_t pos);

class WildMatcher {
 public:
  static constexpr size_t npos = std::string_view::npos;

  explicit WildMatcher(std::string_view part);

  // Tries `from` and then each following character start; the end of the
  // comparison at the first start where the part compares equal, or npos.
  size_t find_end(std::string_view s, size_t from) const;

  // Whether the part compares equal at one of those starts and ends exactly
  // at the end of `s`.
  bool matches_to_end(std::string_view s, size_t from) const;

  // Word operations per subject character, about: the automaton's state
  // words, or the symbols compared at each start without it.
  size_t cost_per_char() const { return automaton_ ? words_ : std::max<size_t>(symbols_, 1); }

 private:
  // Up to 64 words of state: parts longer than this many symbols can only
  // match subjects as long, which names never are; they compare directly.
  static constexpr size_t kMaxWords = 64;

  const uint64_t* mask_for(const unsigned char* c, size_t len) const;
  template <bool kToEnd>
  size_t run(std::string_view s, size_t from) const;
  size_t direct(std::string_view s, size_t from, bool to_end) const;

  std::string bytes_;
  size_t symbols_ = 0;
  size_t words_ = 0;
  bool automaton_ = false;      // false: compare at each start instead
  // One mask of words_ words per distinct literal, slot 0 being where the
  // part has "?" (what any other character meets). A query can hold very
  // many such parts, so nothing here is sized by the alphabet.
  std::vector<uint64_t> masks_;
  uint8_t ascii_slot_[128] = {};
  std::vector<uint64_t> wide_keys_;  // sorted; length << 32 | bytes
  uint32_t wide_base_ = 0;           // slot of wide_keys_[0]
};

}  // namespace engine::query
