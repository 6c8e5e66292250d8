// The crawler: fills an index from the file system, parents before their
// contents. Workers only list folders and build records; all index work
// happens afterwards on the caller's thread, so the daemon can crawl without
// its index lock and apply the records in slices.
//
// Roots are compared as paths: a root given twice is crawled once, and a
// root that lies inside another is crawled only as its own root (the outer
// crawl passes over it). Symbolic links are never followed below a root; a
// root that is a link is listed through it. Paths longer than PATH_MAX are
// opened piecewise, so no depth is out of reach.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/index/index.h"
#include "engine/scanner/dir_map.h"
#include "util/error.h"
#include "util/folder_reader.h"

namespace engine::scanner {

// A folder's path as a crawl found it, kept in a RecText block: its length,
// then its bytes. Only a RecText makes one; records tell folders apart by
// the object's address.
class CrawlPath {
 public:
  std::string_view view() const { return {reinterpret_cast<const char*>(this + 1), size_}; }

 private:
  friend class RecText;
  explicit CrawlPath(uint32_t size) : size_(size) {}
  uint32_t size_;
};

// One directory entry found by a crawl. Records only point at their text,
// which the crawl keeps in the storage it returns them with (Collected), so
// a crawl of a million entries makes no allocation per entry.
struct Rec {
  enum class Kind : uint8_t { Dir, File };
  Kind kind = Kind::File;
  // The listing folder's path exactly as it was queued; the same object for
  // all records of one folder.
  const CrawlPath* parent = nullptr;
  std::string_view name;  // display name (lossy UTF-8)
  // Dir only: the folder's own path (listing folder joined with the raw
  // on-disk name), the same object its children's records hold as parent.
  const CrawlPath* path = nullptr;
};

// A crawl's records, parents first. Several threads lay them out at once,
// each record made in place exactly once: filling a million slots with
// defaults on one thread first costs some 80 ms on a virtual machine, right
// on the way to the first "ready".
class RecArray {
 public:
  using value_type = Rec;
  using iterator = Rec*;
  using const_iterator = const Rec*;

  RecArray() = default;
  // Room for `n` records, none made yet: whoever asks for it makes every
  // one (with `make`) before anything reads them.
  static RecArray unmade(size_t n) {
    RecArray a;
    if (n == 0) return a;
    a.data_.reset(static_cast<Rec*>(::operator new(n * sizeof(Rec))));
    a.size_ = n;
    return a;
  }
  void make(size_t i, Rec&& r) { ::new (static_cast<void*>(data_.get() + i)) Rec(std::move(r)); }

  Rec* data() { return data_.get(); }
  const Rec* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Rec* begin() { return data(); }
  Rec* end() { return data() + size_; }
  const Rec* begin() const { return data(); }
  const Rec* end() const { return data() + size_; }
  Rec& operator[](size_t i) { return data_[i]; }
  const Rec& operator[](size_t i) const { return data_[i]; }
  void clear() {
    data_.reset();
    size_ = 0;
  }

 private:
  // Records own nothing, so none needs its destructor run.
  static_assert(std::is_trivially_destructible_v<Rec>);
  struct Free {
    void operator()(Rec* p) const { ::operator delete(static_cast<void*>(p)); }
  };
  std::unique_ptr<Rec[], Free> data_;
  size_t size_ = 0;
};

// Where a crawl's records keep their paths and names: blocks that never
// move once written. Paths are kept there too, not as strings of their
// own: a crawl's hundred thousand folder paths, freed after the build,
// would otherwise leave holes all over the heap between the long-lived
// small blocks made meanwhile.
class RecText {
 public:
  RecText() = default;
  RecText(RecText&&) noexcept = default;
  RecText& operator=(RecText&&) noexcept = default;

  const CrawlPath* add_path(std::string_view path);
  // The display name of raw on-disk bytes (lossy UTF-8).
  std::string_view add_name(std::string_view raw);

 private:
  // Room for `n` bytes at a multiple of `align` in the current block.
  char* room(size_t n, size_t align);
  std::string_view add_bytes(std::string_view bytes);
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  size_t cap_ = 0;
};

struct Gap {
  std::string path;
  std::string reason;  // "Permission denied (os error 13)"
  bool operator==(const Gap&) const = default;
};

struct ScanGaps {
  std::vector<Gap> gaps;
  uint32_t io_errors = 0;
  // Folders the crawl itself could not finish (memory ran out, a worker
  // failed), not the disk: their contents, or some of them, are missing
  // from the result though the disk holds them. A crawl with any is not
  // the disk's whole picture. `failed` names the first kMaxNamedFailures
  // of them with the error, or a root when the folder is not known.
  uint32_t failures = 0;
  std::vector<Gap> failed;
  static constexpr size_t kMaxNamedFailures = 20;
  bool whole() const { return failures == 0; }
  // Counts one failure, named when there is room (a failure to make the
  // name, memory being short, leaves it counted).
  void note_failure(std::string_view path, std::string_view what) noexcept;
};

struct Scan {
  index::Index index;
  ScanGaps gaps;
  // The parallel crawl's own folder map of `index`, keyed by the crawl's
  // paths; bound to where the index was made, so whoever moves the index
  // binds it again. A sequential crawl leaves it out.
  std::optional<DirMap> map;
};

struct Collected {
  RecArray records;
  ScanGaps gaps;
  // What the records point at.
  std::vector<RecText> text;
};

// Every walk reads folders through `reader`, the disk unless a test stands
// in for it.
//
// A whole crawl into a new index: sequential on the calling thread when
// `threads` is below 2, otherwise seed + collect + apply. Fails only when
// the index refuses to grow (32-bit limits); read failures are in the gaps.
util::Result<Scan> scan_roots(std::span<const std::string> roots, std::span<const std::string> excludes,
                              unsigned threads, util::fs::FolderReader& reader = util::fs::disk());
// Inserts one root entry per distinct root (a root given twice is one root)
// and maps its path.
util::Status seed_roots(index::Index& idx, DirMap& map, std::span<const std::string> roots);
// What must exist before a folder is read, placed by the crawl itself as it
// goes (a file-system watch, so that nothing created during the crawl slips
// between the listing and the watch). The workers call it, several at once,
// for every folder they list: with the folder open, right before reading it.
class FolderHook {
 public:
  virtual ~FolderHook() = default;
  // `path` is the folder's crawl path; `root` when it is one of the roots.
  virtual void before_listing(int fd, std::string_view path, bool root) = 0;
};

// Lists everything below the roots on up to `threads` workers (none for 0;
// at most util::pool::available_processors()) and returns the records parents-first: ordered
// by depth, folders' records before their contents. A worker that cannot be
// started or that fails is logged, and the others (or the caller's thread)
// finish its share.
Collected collect_records(std::span<const std::string> roots, std::span<const std::string> excludes,
                          unsigned threads, util::fs::FolderReader& reader = util::fs::disk(),
                          FolderHook* hook = nullptr);
// Inserts the records in order. A record whose folder is not in the map is
// skipped (with its contents, which then find no folder either).
util::Status apply_records(index::Index& idx, DirMap& map, std::span<const Rec> records);
// Applies one crawl's records slice by slice, in order, for a caller that
// puts them in under a lock one slice at a time. A folder inserted by an
// earlier slice is found again by its path object's address, as within a
// slice, so between slices the map may change only through this.
class Applier {
 public:
  // `folders`: how many folders the slices hold in all, when known.
  Applier(index::Index& idx, DirMap& map, size_t folders = 0);
  ~Applier();
  Applier(const Applier&) = delete;
  Applier& operator=(const Applier&) = delete;
  // As apply_records, without reserving. From this many records on, the
  // entries are written on all processors.
  static constexpr size_t kParallelFrom = 4096;
  util::Status apply(std::span<const Rec> records);

 private:
  util::Status apply_one_by_one(std::span<const Rec> records);
  struct Inserted;
  index::Index& idx_;
  DirMap& map_;
  std::unique_ptr<Inserted> inserted_;
};
// Room for all of `records` at once, for a caller that applies them in
// slices: growing by doubling would copy the index and touch fresh memory
// again at every step.
// Returns how many of the records are folders.
size_t reserve_for(index::Index& idx, DirMap& map, std::span<const Rec> records);
// Removes every mapped folder at or below `prefix`, with its subtree, and
// their map keys; returns how many entries became removed.
uint32_t remove_prefix(index::Index& idx, DirMap& map, std::string_view prefix);
bool is_excluded(std::string_view path, std::span<const std::string> excludes);
// Whether a refused listing is a permission gap (EACCES, EPERM) rather than
// a read failure: the folder stays indexed without its contents.
bool is_permission_error(int err);

// One item of a folder listing, as the crawler classifies it. `dir_fd` is
// the open listing folder (for the file-type lookup through the reader when
// the listing does not say), `d_type` the listing's DT_* value.
struct DirItem {
  int dir_fd = -1;
  std::string_view dir_path;
  std::string_view name;  // raw on-disk bytes
  unsigned char d_type = 0;
};

struct Classified {
  enum class Kind : uint8_t { Error, Skip, File, Folder };
  Kind kind = Kind::Skip;
  int error = 0;      // Error: the errno of the failed type lookup
  std::string name;   // File, Folder: display name
  std::string path;   // Folder: dir_path joined with the raw name
};

Classified classify_entry(const DirItem& item, std::span<const std::string> excludes,
                          util::fs::FolderReader& reader = util::fs::disk());

}  // namespace engine::scanner
