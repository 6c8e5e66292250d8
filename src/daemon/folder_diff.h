// The folder diff: one folder read from the disk and applied to the owned
// index, with the folder map and the gaps kept in step.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "daemon/state.h"
#include "engine/index/index.h"
#include "engine/scanner/dir_map.h"
#include "engine/watcher/dir_diff.h"
#include "util/error.h"

namespace tovalo::daemon {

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

}  // namespace tovalo::daemon
