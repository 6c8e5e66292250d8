// The owned, mutable index of file and folder names, and the read-only
// IndexView interface that queries use over an owned or a mapped index.
//
// Entries are only appended; removal sets a tombstone bit, and compaction
// rebuilds the table without tombstones. A parent always has a smaller entry
// number than its children; every walk up a parent chain relies on that, so
// a damaged table can never make a walk loop.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/entry/entry.h"
#include "util/error.h"

namespace engine::index {

using entry::Entry;

// Offset and length of a folder path in the path pool; (0, 0) for files.
struct Seg {
  uint32_t off = 0;
  uint32_t len = 0;
  bool operator==(const Seg&) const = default;
};
static_assert(sizeof(Seg) == 8);

class IndexView {
 public:
  virtual ~IndexView() = default;

  // What each implementation provides.
  virtual std::span<const Entry> entries() const = 0;
  virtual std::string_view display_arena() const = 0;
  virtual std::string_view match_arena() const = 0;
  virtual std::string_view path_pool() const = 0;
  virtual Seg path_seg(uint32_t entry) const = 0;

  // Shared by all implementations, in terms of the five above.
  std::string_view match_name(uint32_t entry) const;
  std::string_view display_name(uint32_t entry) const;
  std::string_view dir_path(uint32_t entry) const;
  // Display names up the parent chain, root first, joined by "/", as text
  // (U+FFFD for invalid UTF-8).
  std::string full_path_dyn(uint32_t entry) const;
};

// Builds a folder path or full path by walking up from `entry`: `name_of`
// gives each entry's name. Stops at a root, and also at a parent that is not
// smaller than its child (only a damaged table has one).
template <typename NameOf>
std::string join_parent_chain(std::span<const Entry> entries, uint32_t entry, NameOf&& name_of);

// Display name -> is-folder, ordered by the names' bytes, as the folder
// diff needs. A name may come more than once: on-disk names that differ
// only in bytes that are not UTF-8 read the same.
using Listing = std::multimap<std::string, bool>;

struct Limits {
  uint64_t max_entries = 0xFFFFFFFEull;  // 0xFFFFFFFF means "no parent"
  uint64_t max_arena = 0xFFFFFFFFull;    // offsets and lengths are u32
};

class Index final : public IndexView {
 public:
  Index() = default;
  explicit Index(Limits limits) : limits_(limits) {}

  // Appends one entry. Refused, with nothing changed, when the entry table
  // or an arena would outgrow its 32-bit numbering.
  util::Result<uint32_t> insert(std::string_view name, uint32_t parent, uint8_t flags);
  // The same with the match form already made: `match` must be
  // entry::normalize_for_match(name). For callers that normalise many
  // names at once, off the thread that inserts them.
  util::Result<uint32_t> insert_with_match(std::string_view name, std::string_view match, uint32_t parent,
                                           uint8_t flags);

  std::vector<uint32_t> children_of(uint32_t folder) const;
  // Marks each listed entry and its whole subtree removed.
  void remove_many(std::span<const uint32_t> entries);
  std::string dir_path_bytes(uint32_t entry) const;
  std::string_view display_name_of(uint32_t entry) const { return display_name(entry); }
  std::string full_path(uint32_t entry) const { return full_path_dyn(entry); }

  struct DiffCounts {
    uint32_t added = 0;
    uint32_t removed = 0;
    bool operator==(const DiffCounts&) const = default;
  };
  // Brings the folder's live children in line with a fresh listing of it.
  util::Result<DiffCounts> diff_dir(uint32_t folder, const Listing& listing);

  // Rebuilds without removed entries. Live entries cut off from their root
  // (possible only in a table read from a damaged file) go with them.
  void compact();
  // The compacted form as a new index, leaving this one as it is: it can be
  // built while the index is only read.
  Index compacted() const;
  // Grows with every insertion, removal and compaction: a copy made under
  // a read lock is still current when this has not moved.
  uint64_t changes() const { return changes_; }
  // Names what the arenas hold: new for every index made (a compaction
  // makes one), kept while this index only grows. While it is unchanged
  // the arena bytes below any length once seen are still those bytes,
  // since the arenas are only appended to.
  uint64_t lineage() const { return lineage_; }

  // IndexView
  std::span<const Entry> entries() const override { return entries_; }
  std::string_view display_arena() const override { return display_arena_; }
  std::string_view match_arena() const override { return match_arena_; }
  std::string_view path_pool() const override { return path_pool_; }
  Seg path_seg(uint32_t entry) const override {
    return entry < entries_.size() && is_folder_slot(entry) ? folder_seg_[folder_no(entry)] : Seg{};
  }
  uint32_t live() const { return live_; }
  uint32_t removed() const { return removed_; }
  uint32_t size() const { return static_cast<uint32_t>(entries_.size()); }
  // Entries inserted as folders (removed ones included).
  uint32_t folder_count() const { return folders_; }
  // Arena bytes held by removed entries, reclaimed only by compaction.
  uint64_t orphan_bytes() const { return orphan_bytes_; }
  // Bytes of memory the index holds (capacities, not sizes).
  size_t memory_bytes() const;
  // The same, part by part, for memory figures.
  std::vector<std::pair<std::string, size_t>> memory_parts() const;
  void shrink_to_fit();
  void reserve(size_t entries, size_t name_bytes);
  // Room for a batch about to be inserted, as totals: also `folders`
  // folder slots and about `path_bytes` of folder paths. The page faults of
  // that room are taken at once, on all processors, instead of one by one
  // as the batch goes in.
  void reserve_batch(size_t entries, size_t name_bytes, size_t folders, size_t path_bytes);

  // Appends many entries at once, exactly as insert_with_match one entry
  // after another would (same numbers, same arena bytes, same tables), with
  // the copying spread over the processors. Entries are added in order, and
  // their names must stay valid until commit(), which writes them all; the
  // index is unchanged before that, and nothing else may change it while
  // the batch holds entries.
  class Batch {
   public:
    explicit Batch(Index& idx) : idx_(idx) { reset(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // The number the entry gets, or nothing (and nothing added) for an
    // entry the batch does not take: one the limits refuse, or one whose
    // parent is neither a live folder with a path already in the index nor
    // a folder added earlier. The caller commits and inserts that one
    // itself, which then fails or takes the slow road as the entry needs.
    std::optional<uint32_t> add(std::string_view name, std::string_view match, uint32_t parent, bool folder);
    void reserve(size_t entries) { items_.reserve(entries); }
    // Drops what was added and starts again from the index as it is now.
    void clear() { reset(); }
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    // Writes what was added into the index and starts an empty batch. When
    // the room cannot be had (std::bad_alloc) the index is left as it was.
    void commit();

   private:
    static constexpr uint32_t kNone = 0xFFFFFFFF;
    struct Item {
      const char* name;
      const char* match;
      uint32_t name_len;
      uint32_t match_len;
      uint32_t display_off;
      uint32_t match_off;
      uint32_t parent;
      uint32_t folder;  // its number among the batch's folders, or kNone
    };
    struct Folder {
      uint32_t path_off;
      uint32_t path_len;
    };
    void reset();
    // The folder's number in the index, the batch's folders included.
    uint32_t folder_no_of(uint32_t entry) const;
    void write(size_t begin, size_t end);

    Index& idx_;
    uint32_t base_ = 0;  // the first added entry's number
    uint64_t display_ = 0, match_ = 0, path_ = 0;  // arena sizes with the batch
    std::vector<Item> items_;
    std::vector<Folder> folders_;
    // The folder bits of the words the batch reaches, from base_'s word on,
    // and the folders before each word the batch starts.
    std::vector<uint64_t> bits_;
    std::vector<uint32_t> before_;
    // Where each run of entries with one parent begins, in items_.
    std::vector<uint32_t> runs_;
  };

  // Used by the index file's reader to build an index from stored parts.
  struct Parts {
    std::vector<Entry> entries;
    std::string display_arena;
    std::string match_arena;
  };
  // Takes the stored entries and names as they are and computes the folder
  // paths of live folders. Counts live and removed from the flags.
  static Index from_parts(Parts parts);

 private:
  util::Status check_room(size_t name_len, size_t match_len, size_t path_len) const;
  void append_folder_path(uint32_t entry);
  // Appends the per-entry bookkeeping of the entry just pushed: its folder
  // slot when it is a folder, and its place in its parent's children.
  void append_entry_tables(uint32_t entry);
  // Links every entry into its parent's list of children, in entry order.
  void link_child(uint32_t entry);
  void build_tables();

  // Whether the entry got a folder slot (its folder bit, as inserted).
  bool is_folder_slot(uint32_t e) const { return (folder_bits_[e >> 6] >> (e & 63)) & 1; }
  // The entry's number among the entries with a folder slot.
  uint32_t folder_no(uint32_t e) const {
    const uint64_t below = folder_bits_[e >> 6] & ((uint64_t{1} << (e & 63)) - 1);
    return folders_before_[e >> 6] + static_cast<uint32_t>(std::popcount(below));
  }
  uint32_t last_child(uint32_t e) const;

  std::vector<Entry> entries_;
  std::string display_arena_;
  std::string match_arena_;
  std::string path_pool_;
  uint32_t live_ = 0;
  uint32_t removed_ = 0;
  uint64_t orphan_bytes_ = 0;
  uint64_t changes_ = 0;
  static uint64_t next_lineage();
  uint64_t lineage_ = next_lineage();
  Limits limits_;
  // Only folders have a folder path and children, and they are about one
  // entry in eight: what only folders need is kept per folder, found
  // through a bit per entry and a count of the folders before each 64
  // entries.
  std::vector<uint64_t> folder_bits_;
  std::vector<uint32_t> folders_before_;
  uint32_t folders_ = 0;
  std::vector<Seg> folder_seg_;  // (0, 0) for a folder that has no path
  // Each folder's children as a list threaded through the entry table, so
  // that a folder diff costs the folder's size, not the index's: the last
  // child of each folder and the previous sibling of each entry (kNoParent
  // for none). Removed entries stay linked until compaction. A table read
  // from a damaged file can give a file children; those lists are kept
  // aside.
  std::vector<uint32_t> folder_last_child_;
  std::vector<uint32_t> prev_sibling_;
  std::unordered_map<uint32_t, uint32_t> file_last_child_;
};

template <typename NameOf>
std::string join_parent_chain(std::span<const Entry> entries, uint32_t entry, NameOf&& name_of) {
  // Collect from the entry up, then emit in reverse; iterative so no depth
  // can exhaust the stack.
  uint32_t chain_small[64];
  std::vector<uint32_t> chain_big;
  size_t n = 0;
  size_t total = 0;
  uint32_t cur = entry;
  for (;;) {
    if (n < 64) {
      chain_small[n] = cur;
    } else {
      if (n == 64) chain_big.assign(chain_small, chain_small + 64);
      chain_big.push_back(cur);
    }
    ++n;
    total += name_of(cur).size() + 1;
    uint32_t p = entries[cur].parent;
    if (p == entry::kNoParent || p >= cur) break;
    cur = p;
  }
  const uint32_t* chain = n <= 64 ? chain_small : chain_big.data();
  std::string out;
  out.reserve(total);
  for (size_t i = n; i-- > 0;) {
    out.append(name_of(chain[i]));
    if (i) out.push_back('/');
  }
  return out;
}

}  // namespace engine::index
