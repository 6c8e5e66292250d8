// One call operator per alternative, for std::visit over a variant:
//
//   std::visit(util::Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, v);
//
// Without a catch-all (no `auto` parameter) a visit whose set lacks an
// alternative's handler does not compile, so a new alternative cannot
// quietly take another's branch.
#pragma once

namespace util {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace util
