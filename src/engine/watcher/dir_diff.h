// Bringing one folder's children in the index in line with the disk. Despite
// the module's name it watches nothing: it is the folder diff the change loop
// runs for the folders events name (docs/glossary.md).
//
// Listing and applying are two steps so that the daemon can list the folder
// before it takes the index write lock: a slow or hung mount then stalls
// only the change loop, never every search. The listing is a snapshot of
// the folder either way; applying it needs only the index.
//
//   auto listing = engine::watcher::list_dir(path, excludes);   // no lock
//   std::unique_lock lock(index_mutex);
//   ... find the folder's entry number for `path`, check it is live ...
//   auto counts = engine::watcher::apply_dir_diff(index, folder, *listing);
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/index.h"
#include "engine/scanner/scanner.h"
#include "util/error.h"
#include "util/folder_reader.h"

namespace engine::watcher {

using DiffCounts = index::Index::DiffCounts;

// Display name -> on-disk name of the subfolders whose display names carry
// U+FFFD (names that are not valid UTF-8, and any that read the same), so
// that a caller can open them and tell apart those that read the same.
using RawNames = std::multimap<std::string, std::string>;

// The folder's items as the diff needs them: display name -> is-folder,
// without symbolic links and excluded subfolders. An item that vanishes
// before its file type could be read is absent. Any other failure to open
// or read the folder is returned (ErrorKind::Io, with the errno). With
// `raw_names`, the on-disk names of subfolders that differ from their
// display names are added to it. `path` is used as given, bytes and all, so
// a folder whose name is not valid UTF-8 is listed like any other.
util::Result<index::Listing> list_dir(std::string_view path, std::span<const std::string> excludes,
                                      RawNames* raw_names = nullptr,
                                      util::fs::FolderReader& reader = util::fs::disk());

// One step of list_dir, for one item of the open folder. Exclusions are
// used as given (list_dir adds the canonical forms first).
util::Status add_listing_item(index::Listing& listing, const scanner::DirItem& item,
                              std::span<const std::string> excludes, RawNames* raw_names = nullptr,
                              util::fs::FolderReader& reader = util::fs::disk());

// Applies a listing made by list_dir to the folder's entry, which must be a
// live folder of `idx`.
util::Result<DiffCounts> apply_dir_diff(index::Index& idx, uint32_t folder, const index::Listing& listing);

// Both steps at once, for callers with no lock to keep short. On a failed
// listing the index is not touched.
util::Result<DiffCounts> apply_dir_diff(index::Index& idx, uint32_t folder, std::string_view path,
                                        std::span<const std::string> excludes,
                                        util::fs::FolderReader& reader = util::fs::disk());

// The exclusions followed by the canonical form (symbolic links resolved, as
// far as the path exists) of every absolute one whose canonical form
// differs: a home folder reached through a link excludes "~/Library" also
// when the folder is given by its canonical path.
std::vector<std::string> with_canonical_excludes(std::span<const std::string> excludes);

}  // namespace engine::watcher
