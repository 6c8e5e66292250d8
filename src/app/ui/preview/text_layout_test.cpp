#include "app/ui/preview/text_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace tovalo_app::ui::preview {
namespace {

float one(char32_t) { return 1; }

std::vector<std::string> pieces(std::string_view text, const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.emplace_back(text.substr(r.begin, r.end - r.begin));
  return out;
}

TEST(TextLayout, SplitsLinesAndWrapsAfterTheLastBlankThatFits) {
  struct Case {
    std::string text;
    float room;
    std::vector<std::string> want;
  } cases[] = {
      {"", 10, {""}},
      {"ab\ncd", 10, {"ab", "cd"}},
      {"a\n\nb", 10, {"a", "", "b"}},
      {"a\n", 10, {"a", ""}},
      {"aaa bbb ccc", 5, {"aaa ", "bbb ", "ccc"}},
      {"aaa bbb ccc", 8, {"aaa bbb ", "ccc"}},
      // A word longer than the room is cut where it no longer fits.
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      // A character wider than the room still makes a row of its own.
      {"abc", 0.5f, {"a", "b", "c"}},
      {"中文字", 2, {"中文", "字"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.text, wrap_rows(c.text, c.room, one)), c.want) << c.text;
}

// The files that ended the application when drawn as one run: every row
// is short, on a character's boundary, and the rows give back the text.
TEST(TextLayout, RowsOfAnyLineStayShortWhateverTheCharactersWidths) {
  std::string json = "{";
  while (json.size() < 64 * 1024) json += "\"key\":[1,2,3,{\"v\":\"value\"}],";
  std::string combining;
  for (int i = 0; i < 20000; ++i) combining += "\xCC\x81";  // U+0301, no width of its own
  struct Case {
    std::string name, text;
    float room;
    std::function<float(char32_t)> advance;
  } cases[] = {
      {"17,000 A", std::string(17000, 'A'), 728, [](char32_t) { return 8.0f; }},
      {"30,000 中", [] {
         std::string s;
         for (int i = 0; i < 30000; ++i) s += "中";
         return s;
       }(), 728, [](char32_t) { return 13.0f; }},
      {"minified JSON", json, 728, [](char32_t) { return 7.0f; }},
      {"zero-width marks", combining, 728, [](char32_t) { return 0.0f; }},
      {"a very wide room", std::string(60000, '.'), 1e9f, [](char32_t) { return 3.0f; }},
  };
  for (const auto& c : cases) {
    auto rows = wrap_rows(c.text, c.room, c.advance);
    ASSERT_FALSE(rows.empty()) << c.name;
    std::string back;
    for (const Row& r : rows) {
      EXPECT_LE(r.end - r.begin, kMaxRowBytes) << c.name;
      ASSERT_LE(r.end, c.text.size());
      for (uint32_t edge : {r.begin, r.end})
        if (edge < c.text.size()) {
          EXPECT_NE(static_cast<unsigned char>(c.text[edge]) & 0xC0, 0x80) << c.name << " at " << edge;
        }
      // Each case's characters are of one width.
      int chars = 0;
      for (uint32_t i = r.begin; i < r.end; ++i) chars += (static_cast<unsigned char>(c.text[i]) & 0xC0) != 0x80;
      if (chars > 1) { EXPECT_LE(float(chars) * c.advance(U'x'), c.room) << c.name; }
      back.append(c.text, r.begin, r.end - r.begin);
    }
    EXPECT_EQ(back, c.text) << c.name;
  }
  // A line wider than the room fills its rows to the room.
  auto rows = wrap_rows(std::string(17000, 'A'), 728, [](char32_t) { return 8.0f; });
  EXPECT_EQ(rows.front(), (Row{0, 91}));
  EXPECT_EQ(rows.size(), size_t((17000 + 90) / 91));
}

}  // namespace
}  // namespace tovalo_app::ui::preview
