// The external-volume monitor: keeps the indexed volumes in line with the
// local volumes mounted in the volume folders (util/mounts.h) and with the
// two volume settings of the configuration. Every 3 seconds it unmounts the
// volumes no longer wanted or no longer there and mounts the newly wanted
// ones, each with an event stream and a change-watching thread of its own.
// Cold start uses desired_roots for its roots (its crawl of them leaves no
// volume in the index that is not wanted).
//
// An indexed volume is a scan root that lies in a volume (volume_root_of
// gives a result); the member is the root itself, so a root deeper inside a
// volume counts as a volume of its own path.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/paths.h"
#include "daemon/state.h"
#include "engine/config/config.h"

namespace tovalo::daemon::volumes {

// The volume (a volume folder joined with one more name) that `path` lies
// in, or nothing.
std::optional<std::string> volume_root_of(std::string_view path);

// Whether `path` is the mount point of a local, non-network volume.
bool is_local_volume(std::string_view path);

// The local volumes of the volume folders, sorted.
std::vector<std::string> discover_local_volumes();

// The wanted volumes for `config`, sorted: none when automatic volume
// indexing is off, otherwise the local volumes whose folder name is not in
// `volumes_excluded` (compared byte for byte).
std::vector<std::string> desired_roots(const engine::config::Config& config);

// The mount points that lie strictly inside the scan roots, volumes aside.
std::set<std::string> mounts_inside_roots(EngineState& state);

// The folder `at` and what the folder map knows below it, parents first:
// the folder's own diff takes away what a mount there covered or
// uncovered, and the new folders below it are read whole. Nothing when the
// map does not know `at`.
std::vector<std::string> mapped_folders_under(EngineState& state, const std::string& at);

// Compares the mounts inside the scan roots with `known` (and updates it):
// below each mount point that appeared or went, the folders are diffed, and
// the main change loop is asked to watch them anew.
void follow_inner_mounts(EngineState& state, std::set<std::string>& known);

// The monitor thread's body: one pass every 3 seconds until shutdown. Each
// pass also compares the mounts inside the scan roots with those of the
// pass before (at first, `inner_mounts`, taken before the index was made)
// and diffs everything below a mount point that appeared or went: no event
// reports a mount.
void monitor_loop(std::shared_ptr<EngineState> state, client::DaemonPaths paths,
                  std::set<std::string> inner_mounts);

// The monitor on a thread of its own ("volume-monitor", not joined).
// Should it end before a stop, status names the volume folders as no
// longer followed and the engine reads "degraded" (start_follower). False
// when the thread could not be started.
bool start_monitor(const std::shared_ptr<EngineState>& state, const client::DaemonPaths& paths,
                   std::set<std::string> inner_mounts);

// One pass: unmounts what is indexed and not wanted, then mounts what is
// wanted and not indexed. A pass with nothing to do logs nothing.
void reconcile(const std::shared_ptr<EngineState>& state, const client::DaemonPaths& paths);

// Notes the mount each of `roots` is now, as the one its entries come from.
void note_mounts(EngineState& state, std::span<const std::string> roots);

// Whether the volume root `root` is no longer the mount it was indexed
// from (it was taken away and mounted again). A root never noted is noted
// now and counts as the same.
bool remounted(EngineState& state, const std::string& root);

// Whether the change-watching thread number `serial` still follows the
// volume root `root`.
bool follows(EngineState& state, const std::string& root, uint64_t serial);

// Starts the volume's stream again for its thread number `serial` and puts
// it in the state's volume_streams; the receiver is the thread's. An error
// when it cannot be started or the thread no longer follows the volume.
std::expected<engine::fsevents::Started, std::string> restart_stream(EngineState& state, const std::string& root,
                                                                     uint64_t serial);

// Indexes the volume root `root` and follows it with a stream of its own.
// Failures are logged.
void mount_volume(const std::shared_ptr<EngineState>& state, const client::DaemonPaths& paths,
                  const std::string& root);

// Stops the volume's stream, removes its entries and its scan root and
// persists.
void unmount_volume(EngineState& state, const client::DaemonPaths& paths, const std::string& root);

// Takes back a mount whose entries are gone (the index it went into was
// replaced): stops its stream, removes what is left of its entries and its
// scan root, without the unmount's log lines. The next pass mounts it anew.
void forget_mount(EngineState& state, const std::string& root);

// Removes every entry at or below the volume root `root` from the index,
// root entries the folder map does not know included; returns how many
// entries became removed. Runs under the caller's index write lock and
// dir_map mutex.
uint32_t remove_volume_entries(engine::index::Index& index, engine::scanner::DirMap& map, std::string_view root);

}  // namespace tovalo::daemon::volumes
