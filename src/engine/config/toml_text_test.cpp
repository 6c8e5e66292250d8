#include "engine/config/toml_text.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using engine::config::check_toml_text;
using engine::config::parse_toml;
using Verdict = engine::config::TomlTextCheck::Verdict;

// "é" and U+FE0F: both make the reader's white-space test undefined.
#define E "\xC3\xA9"
#define VS "\xEF\xB8\x8F"

TEST(TomlText, NonAsciiInsideStringsAndCommentsIsReadAsWritten) {
  const char* texts[] = {
      "excluded = [\"/a" VS "\"]\n",
      "excluded=[\"" E "\"]",
      "'" E "' = 1\n\"" E "x\".y = 2\na.\"" E "\" = 3\n",
      "[ \"" E "\" ]\nx = 1\n[[\"" E "\".b]]\ny = 2\n",
      "a = {\"" E "\" = \"" E "\", b = ['" E "'], c = {}}\n",
      "a = [\n  \"" E "\", # " E "\n  '" E "',\n]\n",
      "a = \"\"\"\n" E "\"\" " E " \"\"\"\"\n",
      "a = '''" E "'''''\n",
      "a = \"\"\"x\\\n   y" E "\"\"\"\n",
      "a = 1979-05-27 07:32:00 # " E "\n",
      "a = [1979-05-27 07:32:00, \"" E "\", 1979-05-27T07:32:00Z] # " E "\n",
      "\xEF\xBB\xBF" "a = \"" E "\"\n",
      "a = \"\\u00e9\\\"" E "\"\n",
      "# " E "\r\na = '" E "'\r\n",
      "a = -1.5e3 # " E "\nb = true #" E "\n",
  };
  for (const char* text : texts) {
    EXPECT_EQ(check_toml_text(text).verdict, Verdict::Safe) << text;
    auto table = parse_toml(text);
    EXPECT_TRUE(table.has_value()) << text << ": " << (table ? "" : table.error().description());
  }
  auto table = parse_toml(texts[0]);
  ASSERT_TRUE(table);
  EXPECT_EQ((*table)["excluded"][0].value_or(std::string()), "/a" VS);
}

TEST(TomlText, NonAsciiWhereTheReaderWouldTestItIsRefusedWithItsPlace) {
  struct Case {
    const char* text;
    size_t line;
    size_t column;
    std::string_view reason;
  };
  const Case cases[] = {
      // After an invalid "+" the reader scans on as bare text, over the quote.
      {"excludVed = +\"/a" VS "\"]", 1, 17, "字符串与注释之外出现了不允许的字符"},
      {"a = 1=\"" E "\"\n", 1, 8, "字符串与注释之外出现了不允许的字符"},
      {"a = true\"" E "\"\n", 1, 10, "字符串与注释之外出现了不允许的字符"},
      {"x = 1\n" E " = 1\n", 2, 1, "字符串与注释之外出现了不允许的字符"},
      {"a = \"x\" " E "\n", 1, 9, "字符串与注释之外出现了不允许的字符"},
      {"a = \"\"\"x\\" E "\"\"\"\n", 1, 10, "多行字符串中反斜杠之后出现了不允许的字符"},
      {"a = \"\"\"x\\  " E "\"\"\"\n", 1, 12, "多行字符串中反斜杠之后出现了不允许的字符"},
      {"a = \"\"\"x\\\n\n  " E "\"\"\"\n", 3, 3, "多行字符串中反斜杠之后出现了不允许的字符"},
      // After a date, a space and a digit the reader takes one more
      // character unchecked (a '#', a newline) and scans on as a date-time.
      {"a=0000-00-00 0#" E, 1, 16, "字符串与注释之外出现了不允许的字符"},
      {"a=1979-05-27 0#" VS, 1, 16, "字符串与注释之外出现了不允许的字符"},
      {"a=1979-05-27 0\n" E " = 1\n", 2, 1, "字符串与注释之外出现了不允许的字符"},
      {"a=[1_979-05-27 0,\"" E "\"]", 1, 19, "字符串与注释之外出现了不允许的字符"},
      // What the reader asserts against instead of reporting.
      {"a=[}", 1, 4, "不是有效的 TOML,且此处的写法会使读取器中止"},
      {"a = [1,\n }]", 2, 2, "不是有效的 TOML,且此处的写法会使读取器中止"},
      {"[{" E, 1, 2, "不是有效的 TOML,且此处的写法会使读取器中止"},
      {"[[ =]]", 1, 4, "不是有效的 TOML,且此处的写法会使读取器中止"},
      {"[\nx = 1", 1, 2, "不是有效的 TOML,且此处的写法会使读取器中止"},
  };
  for (const auto& c : cases) {
    const auto check = check_toml_text(c.text);
    EXPECT_EQ(check.verdict, Verdict::Refused) << c.text;
    EXPECT_EQ(check.line, c.line) << c.text;
    EXPECT_EQ(check.column, c.column) << c.text;
    EXPECT_EQ(check.reason, c.reason) << c.text;
    auto table = parse_toml(c.text);
    ASSERT_FALSE(table.has_value()) << c.text;
    EXPECT_EQ(table.error().description(), c.reason);
    EXPECT_EQ(table.error().source().begin.line, c.line);
  }
}

TEST(TomlText, TextThatStopsBeingTomlGetsTheReadersOwnErrorForThatPlace) {
  // Only what comes before the fault reaches the reader, so the non-ASCII
  // text after it is never scanned; the error is the reader's.
  const char* texts[] = {
      "a = [1 \"" E "\"]\n",
      "a = \"x\" \"" E "\"\n",
      "\"\"\"" E "\"\"\" = 1\n",
      "a = 1979-05-27 \"" E "\"\n",
      "a = {b = 1\n} # " E "\n",
      "[a] b = \"" E "\"\n",
      "a = \"\\e" E "\"\n",
  };
  for (const char* text : texts) {
    const auto check = check_toml_text(text);
    EXPECT_EQ(check.verdict, Verdict::Broken) << text;
    auto table = parse_toml(text);
    ASSERT_FALSE(table.has_value()) << text;
    EXPECT_NE(table.error().description(), "不是有效的 TOML") << text;
  }
  // Faults in plain ASCII text go to the reader whole.
  EXPECT_EQ(check_toml_text("a = [1 2]\nb = \"c\"\n").verdict, Verdict::Safe);
}

}  // namespace
