// The debug form used inside messages and log lines: text between double
// quotes, escaped as util::QuoteStyle::Debug says; a list between square
// brackets with ", " between elements.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/escape.h"

namespace util {

inline std::string debug_str(std::string_view text) { return quoted(text, QuoteStyle::Debug); }

// How much of a peer's or a file's text a message repeats: enough to tell
// what it was, while a megabyte of it costs no more than this.
inline constexpr size_t kEchoBytes = 200;

// The text as a message echoes it: its first `max` bytes (fewer, to end on
// a whole UTF-8 character) followed by "…" when it is longer.
std::string cut_echo(std::string_view text, size_t max = kEchoBytes);

// An optional flag: "Some(true)", "Some(false)" or "None".
inline std::string debug_opt(std::optional<bool> b) { return b ? (*b ? "Some(true)" : "Some(false)") : "None"; }

template <typename Range>
std::string debug_list(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    append_quoted(out, std::string_view(item), QuoteStyle::Debug);
    first = false;
  }
  out += "]";
  return out;
}

}  // namespace util
