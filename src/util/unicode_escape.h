// Which characters the debug form shows as \u{...} rather than as themselves.
#pragma once

namespace util {

// True for control, format, private-use, surrogate, unassigned, separator
// (but not the plain space) and combining-mark code points.
bool shown_escaped(char32_t cp);

// True for the characters that reorder the text around them when shown:
// the bidirectional embeddings, overrides and isolates (U+202A-U+202E,
// U+2066-U+2069) and the direction marks (U+200E, U+200F, U+061C). A name
// holding one can make a line read as something it is not.
constexpr bool is_bidi_control(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

// True for the line and paragraph separators (U+2028, U+2029). Readers
// that split text into lines by Unicode's rules (editors, Python's
// str.splitlines) end a line at them as at a line feed; the other
// characters such readers break at are C0 or C1 controls.
constexpr bool is_line_separator(char32_t cp) { return cp == 0x2028 || cp == 0x2029; }

}  // namespace util
