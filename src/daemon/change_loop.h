// The change-watching thread of one event stream: folders named by events
// are diffed against the disk, lost events lead to a full rescan, and the
// index is persisted as changes accumulate.
#pragma once
#include <memory>

#include "client/paths.h"
#include "daemon/state.h"
#include "engine/fsevents/fsevents.h"
#include "util/channel.h"

namespace tovalo::daemon {

// Runs until the stream disconnects or the daemon shuts down. `replaying`:
// the stream replays past events and the engine is "ready" once it is done.
void follow_stream(std::shared_ptr<EngineState> state, client::DaemonPaths paths, engine::fsevents::FseStream stream,
                   util::Receiver<engine::fsevents::FseEvent> rx, bool replaying);

}  // namespace tovalo::daemon
