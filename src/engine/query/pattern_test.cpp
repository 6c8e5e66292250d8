#include "engine/query/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/query/parse.h"

namespace {

using engine::query::all_parts_word_bounded;
using engine::query::compile_pattern;
using engine::query::CPattern;
using engine::query::match_pattern;
using engine::query::score_of;

CPattern cp(std::string_view word, bool case_sensitive = false) {
  return CPattern::compile(compile_pattern(word, case_sensitive));
}

struct MatchCase {
  const char* word;
  std::string subject;
  bool want;
};

class MatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTable, Matches) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(match_pattern(c.subject, cp(c.word)), c.want) << c.word << " vs " << c.subject;
}

const MatchCase kMatchCases[] = {
    {"**", "", true},
    {"**", "anything", true},
    // Plain words are substrings; a trailing or leading star anchors the other end.
    {"abc", "xabcx", true},
    {"abc", "ab", false},
    {"abc*", "abcd", true},
    {"abc*", "xabc", false},
    {"*abc", "xabc", true},
    {"*abc", "abcx", false},
    {"*aa", "aaa", true},
    {"*aba", "ababa", true},
    {"*aa", "a", false},
    {"a*a", "a", false},  // the two parts may not share the subject's byte
    {"a*a", "aa", true},
    {"a*b*c", "axbyc", true},
    {"a*b*c", "acb", false},
    {"*b*", "abc", true},
    {"*.txt", "notes.txt", true},
    {"*.txt", "notes.txt.bak", false},
    {"*.txt", ".txt", true},
    // "?" is one character, however many bytes it has.
    {"a?c", "abc", true},
    {"a?c", "a\xE4\xB8\xAD" "c", true},
    {"a?c", "ac", false},
    {"a?c", "abbc", false},
    {"a?c", "xabc", false},
    {"?", "\xE4\xB8\xAD", true},
    {"?", "\xC3\xA9", true},
    {"??", "\xC3\xA9", false},
    {"?", "ab", false},
    {"?", "", false},
    {"a*?", "ab", true},
    {"a*?", "abc", true},
    {"a*?", "a", false},
    {"*a?c", "xabc", true},
    {"*a?c", "xabcx", false},
    {"*?c", "\xE4\xB8\xAD" "c", true},
    {"*b?d*", "abcd", true},
    {"*b?d*", "abd", false},
    {"*a?*b", "axayb", true},
    {"x?y?z", "x\xE4\xB8\xAD" "y\xE6\x96\x87" "z", true},
    {"*\xE6\x96\x87?", "\xE4\xB8\xAD\xE6\x96\x87" "a", true},
    // The leftmost place of a "?" part leaves the most room for the rest.
    {"*a?a*b", "aaaab", true},
    {"*a??b*", "xa\xE4\xB8\xAD" "cb", true},
    // Subjects that are not well-formed: a stray continuation byte is one
    // character, a cut-off last character is none.
    {"a?c", "a\x80" "c", true},
    {"a?", "a\xC3", false},
    {"*?", "\xE4\xB8", false},
};

INSTANTIATE_TEST_SUITE_P(Patterns, MatchTable, ::testing::ValuesIn(kMatchCases));

TEST(MatchPattern, CaseSensitiveWordsKeepCase) {
  EXPECT_TRUE(match_pattern("README.md", cp("README*", true)));
  EXPECT_FALSE(match_pattern("readme.md", cp("README*", true)));
  EXPECT_TRUE(match_pattern("readme.md", cp("README*", false)));
}

TEST(MatchPattern, LongQuestionPartsSpanManyWords) {
  // More than 64 symbols: the state no longer fits one machine word.
  const std::string q70(70, '?');
  const std::string a70(70, 'a');
  EXPECT_TRUE(match_pattern(a70 + "x", cp(q70 + "x")));
  EXPECT_FALSE(match_pattern(a70.substr(1) + "x", cp(q70 + "x")));
  EXPECT_TRUE(match_pattern("bbbbb" + a70 + "x", cp("*" + q70 + "x")));
  EXPECT_TRUE(match_pattern("zz" + a70 + "xyz", cp("*" + q70 + "x*")));
  EXPECT_FALSE(match_pattern("zz" + a70 + "yz", cp("*" + q70 + "x*")));
  std::string mixed;
  for (int i = 0; i < 40; ++i) mixed += "b?";
  std::string subject;
  for (int i = 0; i < 40; ++i) subject += "b\xE4\xB8\xAD";
  EXPECT_TRUE(match_pattern("bb" + subject + "c", cp("*" + mixed + "c")));
  EXPECT_FALSE(match_pattern("bb" + subject.substr(0, subject.size() - 3) + "c", cp("*" + mixed + "c")));
}

struct BoundCase {
  const char* query;  // whole-word words, space separated
  std::string subject;
  bool want;
};

class WordBoundTable : public ::testing::TestWithParam<BoundCase> {};

TEST_P(WordBoundTable, Bounded) {
  const BoundCase& c = GetParam();
  auto plan = engine::query::parse(c.query);
  ASSERT_TRUE(plan.has_value());
  std::vector<CPattern> pats;
  for (const auto& p : plan->name_patterns) pats.push_back(CPattern::compile(p));
  EXPECT_EQ(all_parts_word_bounded(c.subject, pats), c.want) << c.query << " in " << c.subject;
}

const BoundCase kBoundCases[] = {
    {"report", "q3-report.pdf", true},
    {"report", "report", true},
    {"report", "reports", false},
    {"report", "my_report", false},
    {"report", "report2", false},
    {"report", "\xE6\x8A\xA5\xE5\x91\x8A" "report", false},  // a non-ASCII byte is a word byte
    {"report", "reports report", true},                        // a later occurrence counts
    {"a-a", "xa-a-a", true},                                    // an overlapping occurrence counts
    {"x", "x", true},                                           // one byte: the whole name
    {"x", "ax", false},
    {"x", "xa", false},
    {"x", "ax.x", true},                                        // a later occurrence counts
    {"x", "a.x_", false},
    {"x", "x-a", true},
    {"x", "\xE6x", false},
    {".", "a.b", false},                                         // "." itself is no word byte, its neighbours are
    {".", "a..", true},
    {"r?port", "reports", true},                                // parts with "?" are not tested
    {"rep*txt", "rep.txt", true},
    {"rep*txt", "reps.txt", false},  // every literal part must be bounded
    {"rep txt", "rep.txt", true},
    {"rep txt", "rep.txtx", false},
    {"**", "anything", true},
};

INSTANTIATE_TEST_SUITE_P(Words, WordBoundTable, ::testing::ValuesIn(kBoundCases));

struct ScoreCase {
  const char* query;
  std::string subject;
  int want;
};

class ScoreTable : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(ScoreTable, Scores) {
  const ScoreCase& c = GetParam();
  auto plan = engine::query::parse(c.query);
  ASSERT_TRUE(plan.has_value());
  std::vector<CPattern> pats;
  for (const auto& p : plan->name_patterns) pats.push_back(CPattern::compile(p));
  EXPECT_EQ(score_of(c.subject, pats), c.want) << c.query << " on " << c.subject;
  // Asked only for scores from some floor up, the answer is the score when
  // it reaches the floor and 0 otherwise.
  for (uint8_t floor : {1, 2, 3})
    EXPECT_EQ(score_of(c.subject, pats, floor), c.want >= floor ? c.want : 0)
        << c.query << " on " << c.subject << " from " << int(floor);
}

const ScoreCase kScoreCases[] = {
    {"rep", "report.txt", 3},
    {"rep", "q3 rep.txt", 2},
    {"rep", "preparation", 1},
    {"*.txt", ".txt", 3},
    {"*.txt", "a.txt", 1},  // preceded by the word byte "a"
    {"txt", "a.txt", 2},
    {"r?p*", "rip.txt", 3},
    {"*r?p*", "trip.txt", 1},  // a "?" part that does not start the name
    {"?ip", "rip", 3},
    {"**", "x", 3},
    {"path:x", "x", 3},  // no name pattern
    {"zzz rep", "rep.txt", 1},  // only the first word counts
};

INSTANTIATE_TEST_SUITE_P(Scores, ScoreTable, ::testing::ValuesIn(kScoreCases));

}  // namespace
