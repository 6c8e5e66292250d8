#include "protocol/state_word.h"

#include <utility>

namespace protocol {

namespace {

constexpr std::pair<State, std::string_view> kStateWords[] = {
    {State::Building, "building"}, {State::Reconciling, "reconciling"}, {State::Ready, "ready"},
    {State::Degraded, "degraded"}, {State::Offline, "offline"},
};

}  // namespace

std::string_view state_word(State state) {
  for (const auto& [s, word] : kStateWords)
    if (s == state) return word;
  return "building";
}

std::optional<State> state_of(std::string_view word) {
  for (const auto& [s, w] : kStateWords)
    if (w == word) return s;
  return std::nullopt;
}

}  // namespace protocol
