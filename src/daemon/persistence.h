// Operations several daemon threads share around the owned index: the full
// rescan, the folder map, writing "index.bin" and the gaps of bad roots.
#pragma once
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "daemon/state.h"
#include "client/paths.h"
#include "engine/persist/persist.h"
#include "engine/watcher/dir_diff.h"
#include "util/error.h"
#include "protocol/messages.h"

namespace tovalo::daemon {

inline constexpr std::string_view kBadRootReason = "扫描根不存在或不可读,请检查路径(如主目录是否被重命名)";

// One gap per root that is not a readable folder; logs them once.
std::vector<protocol::Gap> invalid_roots_gaps(const std::vector<std::string>& roots);
// Logs the roots found missing that this process has not said are missing
// yet (the line invalid_roots_gaps writes), and forgets those found there
// again, whose next absence is news. Takes gaps_mu.
void say_absent_roots(EngineState& state, const std::vector<std::string>& absent,
                      const std::vector<std::string>& present = {});

// What a whole crawl of `roots` reports: the invalid roots' gaps, then the
// crawl's own; its other read failures are added to the state's io_errors.
std::vector<protocol::Gap> crawl_gaps(EngineState& state, const std::vector<std::string>& roots,
                                      const engine::scanner::ScanGaps& found);

// Rebuilds the folder map from the held index. The _locked form runs under
// an index lock the caller already holds.
//
// Keys are path bytes as on disk. The index keeps only display names, so a
// folder whose name is not valid UTF-8 gets its on-disk name from the map
// being replaced, or, failing that, from a listing of its parent.
void rebuild_dir_map(EngineState& state);
void rebuild_dir_map_locked(EngineState& state, const IndexHolder& holder);
// A first crawl's own folder map in place of a rebuild, under the index
// lock the caller holds: its keys are the crawl's paths, which are the keys
// a rebuild would make when every root is its own canonical path. False,
// with nothing changed, when one is not (a root through a link): the caller
// rebuilds.
bool install_crawl_map(EngineState& state, engine::scanner::DirMap&& map, const std::vector<std::string>& roots);
// Whether a crawl's paths are the keys a rebuild would make: every root is
// its own canonical path.
bool crawl_keys_are_map_keys(const std::vector<std::string>& roots);
// The map of an index not yet in the holder (a compacted copy), made under
// the caller's index lock; the caller installs it with the index.
engine::scanner::DirMap build_dir_map(EngineState& state, const engine::index::Index& index);

// One folder as read from the disk, before any lock is taken: a slow mount
// then holds up only the reader, never the searches.
struct FolderRead {
  std::string path;  // bytes, as the folder is opened and keyed
  util::Result<engine::index::Listing> listing;
  engine::watcher::RawNames raw_names;
};
FolderRead read_folder(std::string path, std::span<const std::string> excludes);

struct Tracked {
  uint64_t changes = 0;
  // Keys of subfolders the diff added: their contents are not indexed yet.
  std::vector<std::string> new_folders;
  // The folder had gone from the disk (or was no longer a folder): its
  // parent has to be read for the index to follow.
  bool gone = false;
  // The map held no live folder at the read's path, so nothing was
  // applied: the read has to be made again once a parent's read adds it.
  bool unmapped = false;
};

// Applies a folder read to the index and keeps the map in step with its
// subfolders. The folder's entry number is looked up in the map here, under
// the caller's index write lock and dir_map mutex, so a read made before an
// index swap still lands on the right entry (or on none).
Tracked apply_read(EngineState& state, engine::index::Index& index, engine::scanner::DirMap& map,
                   const FolderRead& read);

// Reads the folder and applies it at once, under the caller's index write
// lock and dir_map mutex. Returns the number of changes applied.
uint64_t apply_and_track(EngineState& state, engine::index::Index& index, engine::scanner::DirMap& map,
                         const std::string& folder, std::span<const std::string> excludes);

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
// "config.toml") that other processes' writes left in the data directory.
// Called by the holder of daemon.lock, the only process that writes them:
// every such file of another pid is left over, and only this process's own
// may be a write in progress. Returns how many were removed.
size_t sweep_stale_temps(const std::string& data_dir);

// A full crawl with the current roots and exclusions replaces the index.
// Overlapping rescans: the one that started last wins, whatever order
// they finish in.
// `after` is the state word it ends in: "reconciling" for a start whose
// replay follows at once, which must not read "ready" in between.
void degrade_and_rescan(EngineState& state, const client::DaemonPaths& paths,
                        protocol::State after = protocol::State::Ready);

}  // namespace tovalo::daemon
