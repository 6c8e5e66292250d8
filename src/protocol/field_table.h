// Tables over a record's field list, shared by the two JSON
// readers: the listed specs in order, and the listed position of a key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "protocol/messages.h"

namespace protocol::detail {

// Nested records (a hit, a gap) carry a name for messages; messages carry
// a tag.
template <typename T>
concept Nested = requires { T::kName; };

// The readers keep one bit per field.
inline constexpr size_t kMaxFields = 32;

// A record's field specs in listed order.
struct SpecList {
  std::array<FieldSpec, kMaxFields> at{};
  size_t count = 0;
  size_t size() const { return count; }
  const FieldSpec& operator[](size_t i) const { return at[i]; }
  const FieldSpec* begin() const { return at.data(); }
  const FieldSpec* end() const { return at.data() + count; }
};

// Gathered once, on first use, from a default record. Not at compile time:
// std::string's constructor is not a constant expression to every compiler
// with this standard library (clang with libstdc++ 12 refuses it), and the
// fuzzing build needs clang.
template <typename T>
const SpecList& specs_of() {
  static const SpecList list = [] {
    SpecList l;
    T sample{};
    fields(
        [&](const FieldSpec& spec, const auto&) {
          if (l.count == kMaxFields) std::abort();  // a record past the readers' bit sets
          l.at[l.count++] = spec;
        },
        sample);
    return l;
  }();
  return list;
}

// The listed position of `key` in T's fields, their count when it is none.
template <typename T>
size_t find_field(std::string_view key) {
  const SpecList& specs = specs_of<T>();
  for (size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].key == key) return i;
  }
  return specs.size();
}

}  // namespace protocol::detail
