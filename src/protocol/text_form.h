// Number layouts shared by the JSON writer, the reader's messages and the
// debug text of responses. Texts are quoted by util/escape.h.
#pragma once

#include <string>
#include <string_view>

namespace protocol::detail {

// Shortest round-trip digits of a finite double, as value = 0.d1d2...dn x
// 10^(exp + 1), i.e. d1 is in the 10^exp place.
struct Digits {
  bool negative = false;
  char digits[24] = {};
  int count = 0;
  int exp = 0;
};
Digits shortest_digits(double value);

// Plain notation, at least one fractional digit ("12.0", "0.00001").
void append_plain(std::string& out, const Digits& d);
// "1.5" then "e" then the exponent; `plus` puts "+" before a positive one.
void append_exponent(std::string& out, const Digits& d, bool plus);

// Debug form of an f64: plain from 1e-4 up to but excluding 1e16, zero
// included; otherwise exponent form without "+" (1e-5, 1e16). "NaN", "inf".
void append_debug_f64(std::string& out, double value);
// Plain form always, as in "floating point `10.0`".
void append_display_f64(std::string& out, double value);

}  // namespace protocol::detail
