// The finder and the "?" matcher against the plainest possible searches, on
// inputs drawn from tiny alphabets so that near-misses, overlaps and
// periodic stretches are common, at lengths that cross the SIMD block
// sizes and the switch to the prefix-function scan.
#include "engine/query/finder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/query/wild.h"

namespace {

using engine::query::char_len;
using engine::query::compare_part_at;
using engine::query::Finder;
using engine::query::kAnyChar;
using engine::query::WildMatcher;

std::string random_text(std::mt19937& rng, const std::vector<std::string>& alphabet, size_t len) {
  std::string s;
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (size_t i = 0; i < len; ++i) s += alphabet[pick(rng)];
  return s;
}

TEST(Finder, AgreesWithPlainSearch) {
  std::mt19937 rng(7);
  const std::vector<std::string> ab = {"a", "b"};
  for (int round = 0; round < 3000; ++round) {
    const size_t nlen = 1 + rng() % (round % 3 == 0 ? 60 : 6);
    // All-"a" needles in mostly-"a" haystacks make every position a candidate.
    const std::string needle = round % 8 == 0 ? std::string(33 + rng() % 30, 'a') : random_text(rng, ab, nlen);
    // A periodic haystack makes verification expensive for long needles.
    std::string hay = round % 4 == 0 ? std::string(rng() % 300, 'a') + "b" + std::string(rng() % 100, 'a')
                                     : random_text(rng, ab, rng() % 300);
    if (round % 5 == 0) hay += needle;
    const Finder f(needle);
    for (size_t from : {size_t{0}, size_t{1}, hay.size() / 3, hay.size()}) {
      ASSERT_EQ(f.find(hay, from), std::string_view(hay).find(needle, from))
          << "needle " << needle << " hay " << hay << " from " << from;
    }
    std::vector<size_t> want, got;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) want.push_back(p);
    f.any_occurrence(hay, [&](size_t p) {
      got.push_back(p);
      return false;
    });
    ASSERT_EQ(got, want) << "needle " << needle << " hay " << hay;
  }
}

TEST(Finder, EdgesOfTheHaystack) {
  const Finder f("xyz");
  EXPECT_EQ(f.find("", 0), Finder::npos);
  EXPECT_EQ(f.find("xy", 0), Finder::npos);
  EXPECT_EQ(f.find("xyz", 0), 0u);
  EXPECT_EQ(f.find("xyz", 1), Finder::npos);
  EXPECT_EQ(f.find("xyz", 4), Finder::npos);
  std::string longer(100, '-');
  longer += "xyz";
  EXPECT_EQ(f.find(longer), 100u);
  EXPECT_EQ(Finder("").find("abc", 2), 2u);
  // Adjacent names in one arena: an occurrence may straddle them, and the
  // search itself does not know where names end.
  EXPECT_EQ(Finder("bc").find("abcd"), 1u);
}

// The reference: compare the part at each character start in turn.
size_t naive_find_end(std::string_view part, std::string_view s, size_t from, bool to_end) {
  for (size_t p = from; p < s.size(); p += char_len(static_cast<unsigned char>(s[p]))) {
    size_t e = compare_part_at(part, s, p);
    if (e != std::string_view::npos && (!to_end || e == s.size())) return e;
  }
  return std::string_view::npos;
}

TEST(WildMatcher, AgreesWithComparisonAtEachStart) {
  std::mt19937 rng(11);
  const std::vector<std::string> subject_chars = {"a", "b", "\xE4\xB8\xAD", "\xC3\xA9", "\x80"};
  const std::vector<std::string> part_chars = {"a", "b", "\xE4\xB8\xAD", "\xC3\xA9", std::string(1, kAnyChar)};
  for (int round = 0; round < 4000; ++round) {
    const size_t plen = 1 + rng() % (round % 10 == 0 ? 90 : 5);
    std::string part = random_text(rng, part_chars, plen);
    if (part.find(kAnyChar) == std::string::npos) part += kAnyChar;
    std::string s = random_text(rng, subject_chars, rng() % (round % 10 == 0 ? 200 : 12));
    if (round % 7 == 0) s += "\xE4";  // cut-off last character
    const WildMatcher w(part);
    for (size_t from : {size_t{0}, size_t{1}}) {
      if (from > s.size()) continue;
      // A start inside a character is never a cursor position in practice,
      // but both searches step the same way from wherever they begin.
      ASSERT_EQ(w.find_end(s, from), naive_find_end(part, s, from, false)) << "round " << round;
      ASSERT_EQ(w.matches_to_end(s, from), naive_find_end(part, s, from, true) != std::string_view::npos)
          << "round " << round;
    }
  }
}

}  // namespace
