#include "engine/query/parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using engine::query::compile_pattern;
using engine::query::parse;
using engine::query::Pattern;
using engine::query::QueryPlan;

Pattern P(std::vector<std::string> parts, bool start = false, bool end = false) {
  return Pattern{std::move(parts), start, end};
}

struct ParseCase {
  const char* text;
  std::optional<QueryPlan> want;
};

QueryPlan plan(std::vector<Pattern> names, std::vector<Pattern> paths = {}, bool cs = false, bool ww = false) {
  return QueryPlan{std::move(names), std::move(paths), cs, ww};
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesThePlan) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(parse(c.text), c.want) << "query: " << c.text;
}

const ParseCase kParseCases[] = {
    // Nothing to search for.
    {"", std::nullopt},
    {" \t\r\n\v\f", std::nullopt},
    {"\xE3\x80\x80\xC2\xA0", std::nullopt},  // ideographic and no-break space only
    {"case:", std::nullopt},
    {"case: whole:", std::nullopt},
    {"whole:   case:", std::nullopt},
    {"foo path:", std::nullopt},  // a bare path prefix at the end discards the whole query

    // Flags apply to every name word wherever they stand.
    {"Report case:", plan({P({"Report"})}, {}, true)},
    {"case:Foo bar", plan({P({"Foo"}), P({"bar"})}, {}, true)},
    {"Foo Bar", plan({P({"foo"}), P({"bar"})})},
    {"case:whole:X", plan({P({"whole:X"})}, {}, true)},  // the rest is never read for a prefix
    {"whole:Report", plan({P({"report"})}, {}, false, true)},
    {"whole: report", plan({P({"report"})}, {}, false, true)},

    // Prefixes are lower case and byte-exact.
    {"WHOLE:x", plan({P({"whole:x"})})},
    {"Case:X", plan({P({"case:x"})})},
    {"Path:x", plan({P({"path:x"})})},
    {"cas:x", plan({P({"cas:x"})})},

    // Path words: always lower-cased, and a bare prefix takes the next token unread.
    {"path: Docs", plan({}, {P({"docs"})})},
    {"path:case:X", plan({}, {P({"case:x"})})},
    {"path: case:X", plan({}, {P({"case:x"})})},
    {"path: path:", plan({}, {P({"path:"})})},
    {"path:Src main", plan({P({"main"})}, {P({"src"})})},
    {"case: path:Docs Foo", plan({P({"Foo"})}, {P({"docs"})}, true)},

    // Wildcards and anchors.
    {"**", plan({P({})})},
    {"a**b", plan({P({"a", "b"}, true, true)})},
    {"*.TXT", plan({P({".txt"}, false, true)})},
    {"case: *.TXT", plan({P({".TXT"}, false, true)}, {}, true)},
    {"abc*", plan({P({"abc"}, true, false)})},
    {"a?c", plan({P({"a\x01" "c"}, true, true)})},
    {"?", plan({P({"\x01"}, true, true)})},
    {"*ab?*", plan({P({"ab\x01"})})},
    {"*a*", plan({P({"a"})})},

    // White_Space splits words, other invisible characters do not.
    {"foo\xE3\x80\x80" "bar", plan({P({"foo"}), P({"bar"})})},  // U+3000
    {"foo\xC2\xA0" "bar", plan({P({"foo"}), P({"bar"})})},      // U+00A0
    {"foo\xC2\x85" "bar", plan({P({"foo"}), P({"bar"})})},      // U+0085
    {"foo\xE2\x80\xA8" "bar", plan({P({"foo"}), P({"bar"})})},  // U+2028
    {"foo\xE2\x80\x8B" "bar", plan({P({"foo\xE2\x80\x8B" "bar"})})},  // U+200B is not white space

    // Words are normalised like the names they meet: composed, then lower case.
    {"Cafe\xCC\x81", plan({P({"caf\xC3\xA9"})})},
    {"case:Cafe\xCC\x81", plan({P({"Caf\xC3\xA9"})}, {}, true)},
    {"\xE1\xBA\x9E", plan({P({"\xC3\x9F"})})},  // capital sharp s
    {"\xFF" "a", plan({P({"\xEF\xBF\xBD" "a"})})},  // invalid UTF-8 reads as U+FFFD
};

INSTANTIATE_TEST_SUITE_P(Queries, ParseTable, ::testing::ValuesIn(kParseCases));

TEST(CompilePattern, CaseFlagKeepsLetters) {
  EXPECT_EQ(compile_pattern("README*", true), P({"README"}, true, false));
  EXPECT_EQ(compile_pattern("README*", false), P({"readme"}, true, false));
  EXPECT_EQ(compile_pattern("", false), P({}));
}

TEST(Parse, MegabyteQueryParses) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "abcdefghi ";
  auto p = parse(text);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->name_patterns.size(), 100000u);
}

}  // namespace
