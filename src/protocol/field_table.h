// Compile-time tables over a record's field list, shared by the two JSON
// readers: the listed specs in order, and the listed position of a key.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "protocol/messages.h"

namespace protocol::detail {

// Nested records (a hit, a gap) carry a name for messages; messages carry
// a tag.
template <typename T>
concept Nested = requires { T::kName; };

template <typename T>
constexpr size_t field_count() {
  T sample{};
  size_t n = 0;
  fields([&](const FieldSpec&, const auto&) { ++n; }, sample);
  return n;
}

template <typename T>
constexpr std::array<FieldSpec, field_count<T>()> gather_specs() {
  T sample{};
  std::array<FieldSpec, field_count<T>()> out{};
  size_t n = 0;
  fields([&](const FieldSpec& spec, const auto&) { out[n++] = spec; }, sample);
  return out;
}

// The record's field specs in listed order.
template <typename T>
inline constexpr auto kSpecs = gather_specs<T>();

// The listed position of `key` in T's fields, their count when it is none.
template <typename T>
size_t find_field(std::string_view key) {
  constexpr const auto& specs = kSpecs<T>;
  size_t at = specs.size();
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((specs[I].key == key ? (at = I, true) : false) || ...);
  }(std::make_index_sequence<specs.size()>{});
  return at;
}

}  // namespace protocol::detail
