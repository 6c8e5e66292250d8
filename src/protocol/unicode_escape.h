// Which characters a debug text shows as \u{...} rather than as themselves.
#pragma once

namespace protocol::detail {

// True for control, format, private-use, surrogate, unassigned, separator
// (but not the plain space) and combining-mark code points.
bool shown_escaped(char32_t cp);

}  // namespace protocol::detail
