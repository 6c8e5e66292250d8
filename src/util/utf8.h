// Lossy UTF-8: file-system names are bytes, the index keeps text. Each
// maximal subpart of an ill-formed sequence becomes one U+FFFD, the
// substitution the Unicode standard recommends, so the same bytes always give
// the same text.
#pragma once

#include <string>
#include <string_view>

namespace util {

bool is_valid_utf8(std::string_view bytes);

// The text itself when it is valid UTF-8, else a copy with U+FFFD in place of
// each maximal invalid subpart.
std::string to_lossy_utf8(std::string_view bytes);

// Appends the lossy form of `bytes` to `out`.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// Number of code points in valid UTF-8 text.
size_t utf8_length(std::string_view text);

}  // namespace util
