// The full rescan: a crawl with the current roots and exclusions, in place
// of the index the daemon holds.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/paths.h"
#include "daemon/state.h"
#include "protocol/messages.h"
#include "util/error.h"

namespace tovalo::daemon {

// A full crawl with the current roots and exclusions replaces the index.
// Overlapping rescans: the one that started last wins, whatever order
// they finish in.
// `after` is the state word it ends in: "reconciling" for a start whose
// replay follows at once, which must not read "ready" in between.
//
// A crawl that cannot finish (memory runs out, a folder's listing fails
// for a fault of the crawl's own) replaces nothing: the index held stays,
// with the event ids it reflects, and is all a write can save. The engine
// reads "degraded", status names the roots with why (kRescanKey), until a
// rescan started later finishes. The error says why for the caller.
util::Status degrade_and_rescan(EngineState& state, const client::DaemonPaths& paths,
                                protocol::State after = protocol::State::Ready);

// The number of a crawl that takes the disk in whole, in the order rescans
// start: a start's crawl draws one too, so that only a rescan started after
// it counts as later.
uint64_t draw_rescan_ticket(EngineState& state);

// Notes that crawl number `ticket` could not finish while the index held
// is older: the engine reads "degraded", status names `roots` (the state's
// when empty) with why, until a rescan started after it swaps its index in.
// False when not even that could be noted (memory too short): the caller
// then leaves the word "degraded".
bool note_unfinished(EngineState& state, uint64_t ticket, const std::vector<std::string>& roots,
                     const util::Error& why) noexcept;

}  // namespace tovalo::daemon
