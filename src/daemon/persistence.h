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
#include "protocol/messages.h"

namespace tovalo::daemon {

inline constexpr std::string_view kBadRootReason = "扫描根不存在或不可读,请检查路径(如主目录是否被重命名)";

// One gap per root that is not a readable folder; logs them once.
std::vector<protocol::Gap> invalid_roots_gaps(const std::vector<std::string>& roots);

// Rebuilds the folder map from the held index. The _locked form runs under
// an index lock the caller already holds.
void rebuild_dir_map(EngineState& state);
void rebuild_dir_map_locked(EngineState& state, const IndexHolder& holder);

// Diffs one folder of the map against the disk and keeps the map in step
// with its subfolders. Runs under the caller's index write lock and
// dir_map mutex. Returns the number of changes applied.
uint64_t apply_and_track(EngineState& state, engine::index::Index& index, engine::scanner::DirMap& map,
                         const std::string& folder, std::span<const std::string> excludes);

engine::persist::IndexMeta build_meta(EngineState& state);

// Writes the held index when it is owned and whole.
void flush(EngineState& state, const client::DaemonPaths& paths);

// A full crawl with the current roots and exclusions replaces the index.
// Overlapping rescans: the one that started last wins, whatever order
// they finish in.
void degrade_and_rescan(EngineState& state, const client::DaemonPaths& paths);

}  // namespace tovalo::daemon
