// When and how "index.bin" is written: the file's meta, the write with its
// back-off after failures, and the sweep of temporaries that interrupted
// writes left behind.
#pragma once
#include <cstddef>
#include <string>

#include "client/paths.h"
#include "daemon/state.h"
#include "engine/persist/persist.h"

namespace tovalo::daemon {

// Runs under the caller's index lock: the exclusions named are those the
// held index reflects.
engine::persist::IndexMeta build_meta(EngineState& state);

// Writes the held index when it is owned and whole, and not once shutdown
// is set (the stop makes the last write itself). After a failure the
// next writes are skipped until the back-off has passed (unless `force`);
// a failed or skipped write keeps the pending changes (at least one), so
// the change loop comes back to it.
void flush(EngineState& state, const client::DaemonPaths& paths, bool force = false);

// Removes the temporary files ("index.bin.<pid>.<n>.tmp", and those of
// every other file of client::kReplacedFiles) that other processes' writes
// left in the data directory.
// Called by the holder of daemon.lock, the only process that writes them:
// every such file of another pid is left over, and only this process's own
// may be a write in progress. Returns how many were removed.
size_t sweep_stale_temps(const std::string& data_dir);

}  // namespace tovalo::daemon
