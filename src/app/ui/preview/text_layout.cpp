#include "app/ui/preview/text_layout.h"

#include "util/utf8.h"

namespace tovalo_app::ui::preview {

std::vector<Row> wrap_rows(std::string_view text, float room, const std::function<float(char32_t)>& advance) {
  std::vector<Row> rows;
  size_t p = 0;
  const size_t n = text.size();
  while (p <= n) {
    // One line: up to the next line feed or the end.
    size_t line_end = text.find('\n', p);
    if (line_end == std::string_view::npos) line_end = n;
    if (line_end == p) rows.push_back({uint32_t(p), uint32_t(p)});
    size_t row_begin = p;
    while (row_begin < line_end) {
      float width = 0;
      size_t q = row_begin;
      // After the last blank of the row so far: where a wrap goes best.
      size_t after_blank = 0;
      bool full = false;  // the next character does not fit the width
      while (q < line_end) {
        char32_t c = 0;
        const size_t len = util::decode_at(text, q, c);
        float w = advance(c);
        bool first = q == row_begin;
        if (!first && q + len - row_begin > kMaxRowBytes) break;
        if (!first && width + w > room) {
          full = true;
          break;
        }
        width += w;
        q += len;
        if (c == ' ' || c == '\t') after_blank = q;
      }
      size_t row_end = q;
      // A wrap inside a word goes back to the blank before it, when the
      // row has one; a cut for length alone stays where it is.
      if (full && after_blank > row_begin) row_end = after_blank;
      rows.push_back({uint32_t(row_begin), uint32_t(row_end)});
      row_begin = row_end;
    }
    if (line_end == n) break;
    p = line_end + 1;
  }
  return rows;
}

}  // namespace tovalo_app::ui::preview
