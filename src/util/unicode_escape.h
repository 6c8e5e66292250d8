// Which characters the debug form shows as \u{...} rather than as themselves.
#pragma once

namespace util {

// True for control, format, private-use, surrogate, unassigned, separator
// (but not the plain space) and combining-mark code points.
bool shown_escaped(char32_t cp);

}  // namespace util
