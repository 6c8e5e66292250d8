// The full rescan: a crawl with the current roots and exclusions, in place
// of the index the daemon holds.
#pragma once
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

}  // namespace tovalo::daemon
