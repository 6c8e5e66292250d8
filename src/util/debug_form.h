// The debug form used inside messages and log lines: text between double
// quotes with a backslash before '"' and '\' and escapes for control
// characters; a list between square brackets with ", " between elements.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util {

std::string debug_str(std::string_view text);

template <typename Range>
std::string debug_list(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    out += debug_str(std::string_view(item));
    first = false;
  }
  out += "]";
  return out;
}

}  // namespace util
