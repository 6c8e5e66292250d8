// Text between double quotes, escaped for where it goes. Every form puts a
// backslash before '"' and '\' and shows invalid UTF-8 as U+FFFD (a name
// from the file system must never make the result unreadable); they differ
// in what else they escape and how:
//
//   Debug  messages, log lines and the debug text of responses: \t \r \n
//          \0; every other character that does not print (controls,
//          format and private-use characters, separators other than the
//          space, unassigned code points) and combining marks as \u{1b}.
//   Toml   basic strings of config.toml: \b \t \n \f \r; the other C0
//          controls, DEL and the C1 controls as \u001B, so the file never
//          holds invisible characters.
//   Json   JSON strings: \b \t \n \f \r; the other C0 controls as \u001b;
//          everything else as it is.
//   Terminal  names written to a terminal: \t \n \r \0; the other C0
//          controls, DEL, the C1 controls, the bidirectional controls
//          (util::is_bidi_control) and the line and paragraph separators
//          (util::is_line_separator) as \u{1b}, so a name can neither
//          drive the terminal, nor break a line, nor turn the text around
//          it; '"' as it is.
//   Line   log records: the controls that Terminal escapes, escaped the
//          same way, and nothing else: '"' and '\' stay as they are, as
//          a record's message already holds the debug forms of its values.
//          One record thus stays one line that drives nothing.
#pragma once

#include <string>
#include <string_view>

namespace util {

enum class QuoteStyle { Debug, Toml, Json, Terminal, Line };

void append_quoted(std::string& out, std::string_view text, QuoteStyle style);
std::string quoted(std::string_view text, QuoteStyle style);
// The same escapes without the surrounding quotes, for text that stands on
// its own in a line.
std::string escaped(std::string_view text, QuoteStyle style);

}  // namespace util
