// The engine's state as "status" reports it, and the client's own word for
// an answer read from "index.bin" while no daemon runs. The texts are the
// wire's; records keep the text so that a word from a newer daemon passes
// through unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace protocol {

enum class State : uint8_t {
  Building,     // "building": no index yet, the first crawl runs
  Reconciling,  // "reconciling": the events missed while stopped are replayed
  Ready,        // "ready"
  Degraded,     // "degraded": a full rescan runs
  Offline,      // "offline": the client answered from "index.bin"
};

std::string_view state_word(State state);
// Nothing for a word outside the table.
std::optional<State> state_of(std::string_view word);

}  // namespace protocol
