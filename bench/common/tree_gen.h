// A deterministic generator of a realistic home-folder tree for benchmarks:
// nested projects with sources and build output, documents, photos, music,
// non-ASCII names (Chinese, Japanese, accented Latin in both composed and
// decomposed forms). Files are empty so a large tree stays small on disk.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/index.h"
#include "util/error.h"

namespace bench {

struct GenNode {
  std::string rel_path;  // relative to the root, no leading "/"
  bool is_dir = false;
};

// About `entries` nodes, every folder before its contents.
std::vector<GenNode> generate_tree(size_t entries, uint64_t seed = 42);

// Creates the nodes below `root` (which is created if missing).
util::Status write_tree(const std::string& root, std::span<const GenNode> nodes);

// Makes sure `root` holds generate_tree(entries, seed): reuses a tree that a
// finished earlier run left (recognised by a marker file inside the root,
// written last), otherwise writes it. Returns whether it wrote the tree.
util::Result<bool> ensure_tree(const std::string& root, size_t entries, uint64_t seed = 42);

// The same tree as an in-memory index under one root entry, without the disk.
engine::index::Index index_from_tree(std::string_view root, std::span<const GenNode> nodes);

}  // namespace bench
