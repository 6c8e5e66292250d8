// The folder map: each folder's path (bytes, as on disk) to its entry in
// the owned index, which the change loop's diffs look folders up in.
#pragma once
#include <string>
#include <vector>

#include "daemon/state.h"
#include "engine/index/index.h"
#include "engine/scanner/dir_map.h"

namespace tovalo::daemon {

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


}  // namespace tovalo::daemon
