// A text preview laid out as rows that fit the window: the text split at
// its line feeds, long lines wrapped, each row a short slice of the text.
// The window draws only the rows it shows, each as one short run, so no
// draw list grows with the file: one line of 64 KiB drawn as a single run
// needs more vertices than a draw list's 16-bit indices can name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace tovalo_app::ui::preview {

struct Row {
  uint32_t begin = 0, end = 0;  // byte offsets into the text, line feed left out
  bool operator==(const Row&) const = default;
};

// No row is longer than this, whatever the characters' widths: characters
// that take no room (combining marks, zero-width spaces) would otherwise
// fill one row without end. Each drawn row is thus at most this many glyphs.
inline constexpr size_t kMaxRowBytes = 512;

// The rows of `text` (valid UTF-8) in `room` pixels, where `advance` gives a
// character's width: a line wraps after its last blank that fits, else
// before the first character that does not fit; a row holds at least one
// character; an empty line is an empty row. Rows never cut a character.
std::vector<Row> wrap_rows(std::string_view text, float room, const std::function<float(char32_t)>& advance);

}  // namespace tovalo_app::ui::preview
