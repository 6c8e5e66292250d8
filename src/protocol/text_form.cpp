#include "protocol/text_form.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "protocol/json.h"

namespace protocol::detail {

Digits shortest_digits(double value) {
  Digits d;
  char buf[40];
  // Scientific form of the shortest round-trip text: "-1.2345e-07".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (p < end && *p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  if (p < end) {
    ++p;  // 'e'
    std::from_chars(*p == '+' ? p + 1 : p, end, d.exp);
  }
  return d;
}

void append_plain(std::string& out, const Digits& d) {
  if (d.negative) out.push_back('-');
  const std::string_view digits(d.digits, static_cast<size_t>(d.count));
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += digits;
    return;
  }
  const size_t whole = static_cast<size_t>(d.exp) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, whole);
    out.push_back('.');
    out += digits.substr(whole);
  }
}

void append_exponent(std::string& out, const Digits& d, bool plus) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<size_t>(d.count - 1));
  }
  out.push_back('e');
  if (d.exp < 0) {
    out.push_back('-');
  } else if (plus) {
    out.push_back('+');
  }
  out += fmt::format("{}", std::abs(d.exp));
}

void append_debug_f64(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  Digits d = shortest_digits(value);
  if (value == 0.0 || (d.exp >= -4 && d.exp < 16)) {
    append_plain(out, d);
  } else {
    append_exponent(out, d, false);
  }
}

void append_display_f64(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    append_plain(out, shortest_digits(value));
  }
}

}  // namespace protocol::detail

namespace protocol {

void append_json_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  detail::Digits d = detail::shortest_digits(value);
  if (value == 0.0 || (d.exp >= -5 && d.exp < 16)) {
    detail::append_plain(out, d);
  } else {
    detail::append_exponent(out, d, true);
  }
}

}  // namespace protocol
