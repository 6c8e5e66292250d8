// The crawler: fills an index from the file system, breadth-first, parents
// before their contents. Workers only list folders and build records; all
// index work happens afterwards on the caller's thread, so the daemon can
// crawl without its index lock and apply the records in slices.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/index/index.h"

namespace engine::scanner {

// Folder path -> entry number of that folder. Keys are compared as paths,
// component by component ("/a//b/" and "/a/b" are one key).
class DirMap {
 public:
  void insert(std::string_view path, uint32_t entry);
  const uint32_t* find(std::string_view path) const;
  bool erase(std::string_view path);
  // Every (path, entry) whose path equals `prefix` or lies below it.
  std::vector<std::pair<std::string, uint32_t>> under(std::string_view prefix) const;
  size_t erase_under(std::string_view prefix);
  size_t size() const { return map_.size(); }
  void clear() { map_.clear(); }
  const std::unordered_map<std::string, uint32_t>& raw() const { return map_; }

 private:
  std::unordered_map<std::string, uint32_t> map_;  // normalised keys
};

struct Rec {
  enum class Kind : uint8_t { Dir, File };
  Kind kind;
  // The listing folder's path exactly as it was queued; shared by all
  // records of one folder.
  std::shared_ptr<const std::string> parent;
  std::string name;  // display name (lossy UTF-8)
  // Dir only: the folder's own path (listing folder joined with the raw
  // on-disk name), the same object its children's records hold as parent.
  std::shared_ptr<const std::string> path;
};

struct Gap {
  std::string path;
  std::string reason;  // "Permission denied (os error 13)"
  bool operator==(const Gap&) const = default;
};

struct ScanGaps {
  std::vector<Gap> gaps;
  uint32_t io_errors = 0;
};

struct Scan {
  index::Index index;
  ScanGaps gaps;
};

struct Collected {
  std::vector<Rec> records;
  ScanGaps gaps;
};

Scan scan_roots(std::span<const std::string> roots, std::span<const std::string> excludes, unsigned threads);
util::Status seed_roots(index::Index& idx, DirMap& map, std::span<const std::string> roots);
Collected collect_records(std::span<const std::string> roots, std::span<const std::string> excludes,
                          unsigned threads);
util::Status apply_records(index::Index& idx, DirMap& map, std::span<const Rec> records);
uint32_t remove_prefix(index::Index& idx, DirMap& map, std::string_view prefix);
bool is_excluded(std::string_view path, std::span<const std::string> excludes);

// Processor count for the default worker count (8 when unknown).
unsigned default_threads();

}  // namespace engine::scanner
