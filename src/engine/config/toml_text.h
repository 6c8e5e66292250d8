// Reading TOML text that anyone may have written (config.toml, the
// application's settings).
//
// The TOML reader we build with tests characters for white space in a way
// that is undefined behaviour for many non-ASCII characters (it reaches code
// it marks unreachable). It does so wherever it reads bare text, and more
// widely than TOML's grammar suggests: a value that starts with a digit or a
// sign is scanned up to the next space, comma or bracket, quotes and all,
// before it is judged. So before the reader sees the text, a small lexer of
// our own follows TOML's grammar as far as the text is well formed, and lets
// a non-ASCII character through only inside a string or a comment that the
// reader reads as one too. A date followed by one space and a digit is
// followed as the reader reads it: as a date-time, whose next character it
// takes unchecked. Two faults of the text that the reader asserts against
// rather than reports (a header that starts with neither a key nor a
// quote, an array value that starts with '}') are refused, since a build
// with assertions on stops there. Where the text stops being TOML, the reader gets
// only what comes before (it then reports the same fault it would have
// reported for the whole text), unless nothing but ASCII follows.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include <toml++/toml.h>

namespace engine::config {

// What of `text` may be handed to the reader.
struct TomlTextCheck {
  enum class Verdict {
    Safe,     // all of it
    Refused,  // none: a character at line/column would reach the fault
    Broken,   // the text stops being TOML at line/column and non-ASCII follows:
              // only its first `prefix` bytes
  };
  Verdict verdict = Verdict::Safe;
  size_t line = 0;
  size_t column = 0;
  size_t prefix = 0;
  const char* reason = "";  // for Refused
};

TomlTextCheck check_toml_text(std::string_view text);

// toml::parse, with the check above first. A refused text, or a broken one
// whose readable part the reader accepts, is a parse error at that place.
// Only std::bad_alloc and the like escape, as from toml::parse itself.
std::expected<toml::table, toml::parse_error> parse_toml(std::string_view text);

}  // namespace engine::config
