// What a clean stop vouches for, kept beside "index.bin" in a small file of
// the daemon's own ("index.stop"): the event id the stop's final write
// names is a barrier, before which every change is in the file. A start
// from that file then replays only what changed after it; without the
// mark, the replay also looks again at every folder changed in the few
// seconds before the id (the slack that coarse time stamps and the delay
// between a change and its event call for).
//
// The mark names the build time and the event id of the file it goes with;
// a start uses it only for that file, and takes it away as it reads it, so
// it never outlives the stop that made it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/paths.h"
#include "util/error.h"

namespace tovalo::daemon {

std::string clean_stop_file(const client::DaemonPaths& paths);

// Replaces the mark atomically (a temporary beside it, mode 0600, renamed).
util::Status save_clean_stop(const client::DaemonPaths& paths, uint64_t built_at, uint64_t event_id);

// Whether the index file of this build time and event id was written by a
// clean stop; removes the mark either way.
bool take_clean_stop(const client::DaemonPaths& paths, uint64_t built_at, uint64_t event_id);

}  // namespace tovalo::daemon
