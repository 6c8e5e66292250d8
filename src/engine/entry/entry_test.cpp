#include "engine/entry/entry.h"

#include <gtest/gtest.h>

#include "util/utf8.h"

namespace {

using engine::entry::normalize_for_match;
using engine::entry::normalize_for_match_case_sensitive;

struct NormCase {
  const char* what;
  std::string in;
  std::string match;
  std::string case_kept;
};

TEST(EntryNormalize, MatchAndCaseKeptForms) {
  const NormCase cases[] = {
      {"ascii", "README.TXT", "readme.txt", "README.TXT"},
      {"decomposed e acute composes", "Cafe\xCC\x81", "caf\xC3\xA9", "Caf\xC3\xA9"},
      {"precomposed stays", "Caf\xC3\xA9", "caf\xC3\xA9", "Caf\xC3\xA9"},
      {"small sharp s unchanged", "Stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "Stra\xC3\x9F" "e"},
      {"capital sharp s lowers to 2 bytes", "\xE1\xBA\x9E", "\xC3\x9F", "\xE1\xBA\x9E"},
      {"dotted capital I gains a combining dot", "\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},
      {"final sigma", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\xA3"},
      {"medial sigma", "\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF", "\xCE\xA3\xCE\x9F"},
      {"ligature is not a compatibility fold", "\xEF\xAC\x81le", "\xEF\xAC\x81le", "\xEF\xAC\x81le"},
      {"replacement char survives", "a\xEF\xBF\xBD" "B", "a\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD" "B"},
      {"cjk unchanged", "报告.docx", "报告.docx", "报告.docx"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_for_match(c.in), c.match) << c.what;
    EXPECT_EQ(normalize_for_match_case_sensitive(c.in), c.case_kept) << c.what;
  }
}

TEST(EntryNormalize, InvalidBytesBecomeReplacementBeforeMatching) {
  std::string display = util::to_lossy_utf8("x\xFFY");
  EXPECT_EQ(normalize_for_match(display), "x\xEF\xBF\xBDy");
}

}  // namespace
