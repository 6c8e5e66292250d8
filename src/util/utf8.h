// UTF-8 for the whole product: the lead-byte length and the decoder the
// hot loops inline, the White_Space property, and lossy conversion.
//
// Lossy UTF-8: file-system names are bytes, the index keeps text. Each
// maximal subpart of an ill-formed sequence becomes one U+FFFD, the
// substitution the Unicode standard recommends, so the same bytes always give
// the same text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Bytes in the character that `lead` starts, from its high bits alone: 1
// for ASCII and for a byte that starts none (a continuation byte, 0xF8 and
// above), so a walk over any bytes always moves on.
constexpr size_t char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

namespace detail {

// Length of the well-formed sequence at p (1..4), or 0 with `*bad` set to the
// length of the maximal subpart to replace (at least 1). Follows the table of
// well-formed byte sequences in the Unicode standard (no overlongs, no
// surrogates, nothing above U+10FFFF).
inline size_t sequence_at(const unsigned char* p, size_t left, size_t* bad) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  size_t i = 1;
  for (; i < need; ++i) {
    if (i >= left) break;
    const unsigned char b = p[i];
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (i == need) return need;
  *bad = i;
  return 0;
}

}  // namespace detail

// What decode_at gives for an ill-formed sequence: no code point.
inline constexpr char32_t kIllFormed = 0xFFFFFFFF;

// Decodes the character at text[i] (i < text.size()) and returns its
// length. An ill-formed sequence gives kIllFormed and the length of its
// maximal subpart, the bytes one U+FFFD replaces, so a walk moves on as the
// lossy form does.
inline size_t decode_at(std::string_view text, size_t i, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  if (p[0] < 0x80) {
    cp = p[0];
    return 1;
  }
  size_t bad = 0;
  const size_t n = detail::sequence_at(p, text.size() - i, &bad);
  if (n == 0) {
    cp = kIllFormed;
    return bad;
  }
  char32_t c = p[0] & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (p[k] & 0x3F);
  cp = c;
  return n;
}

// The Unicode White_Space property (25 code points: the ASCII tab to
// carriage return and space, NEL, no-break space, ogham space, the spaces
// from U+2000 to U+200A, the line and paragraph separators, the narrow
// no-break, medium mathematical and ideographic spaces).
constexpr bool is_white_space(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  constexpr Range kWhiteSpace[] = {
      {0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
      {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
  };
  if (c > 0x20 && c < 0x85) return false;
  for (const Range& r : kWhiteSpace)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

// `text` without the White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// The text itself when it is valid UTF-8, else a copy with U+FFFD in place of
// each maximal invalid subpart.
std::string to_lossy_utf8(std::string_view bytes);

// Appends the lossy form of `bytes` to `out`.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// Number of code points in valid UTF-8 text.
size_t utf8_length(std::string_view text);

}  // namespace util
