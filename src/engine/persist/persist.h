// The persisted index ("index.bin", version 1) and the read-only view that
// searches run on directly over its mapping.
//
// The file is the index's own tables written byte for byte after a small
// header, so writing is one copy and loading is one mapping plus one
// validation pass over the entry table. The loader checks every range and
// parent in the table before it hands out a view, so no accessor of a view
// (nor materialising it) can read outside the mapping or walk in circles,
// whatever is on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/index/index.h"
#include "util/error.h"

namespace engine::persist {

inline constexpr char kMagic[4] = {'T', 'V', 'L', 'I'};
inline constexpr uint32_t kVersion = 1;

// Stored with the index and handed back as it was; never interpreted here.
struct IndexMeta {
  std::vector<std::string> roots;     // scan roots' paths (bytes)
  std::vector<std::string> excludes;  // exclusion entries as configured, not expanded
  uint64_t built_at = 0;              // Unix seconds of the last full crawl
  uint64_t event_id = 0;              // file-system event id the index reflects
  bool operator==(const IndexMeta&) const = default;
};

// Why "index.bin" cannot be used.
struct LoadError {
  struct BadMagic {
    bool operator==(const BadMagic&) const = default;
  };
  struct Version {
    uint32_t found = 0;
    bool operator==(const Version&) const = default;
  };
  // Too short, or a section or a table row that does not fit.
  struct Truncated {
    bool operator==(const Truncated&) const = default;
  };
  struct Io {
    util::Error error;
  };

  std::variant<BadMagic, Version, Truncated, Io> value;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  // "magic 不符", "版本不识别: 2", "文件过短或布局损坏", or the I/O error's text.
  std::string to_string() const;
  // As a util::Error; an I/O error keeps its kind and errno.
  util::Error to_error() const;
};

// The temporary path beside `target` that a replacing write goes through:
// "<file name>.<pid>.<sequence>.tmp" in the target's folder, the sequence
// being process-wide and starting at 0. Fails, without taking a sequence
// number, when the target has no file name.
util::Result<std::string> tmp_path_for(const std::string& target);

// Replaces `target` with a complete file of `index` and `meta`: written to a
// fresh temporary file (0600), flushed to the device, renamed over the
// target. On failure the target is as it was and no temporary file is left.
util::Status write_atomic(const index::Index& index, const IndexMeta& meta, const std::string& target);

// What a file of an index is made of, taken from the index under its read
// lock, so that the file can be made without holding it: the entry table
// and the folders' path pairs are copied (a file of the entries is a third
// of the index's memory), the arenas only measured. Since the arenas are
// only appended to while the index's lineage stays, their bytes up to
// those lengths are read later, a piece at a time, each under a short hold
// of the lock. Only folders have a path pair; the rest are (0, 0).
struct IndexImage {
  std::vector<index::Entry> entries;
  std::vector<std::pair<uint32_t, index::Seg>> folder_segs;  // ascending entry number
  uint32_t removed = 0;
  uint64_t display_len = 0;
  uint64_t match_len = 0;
  uint64_t pool_len = 0;
  uint64_t lineage = 0;
};
IndexImage image_of(const index::Index& index);

enum class Arena : uint8_t { Display, Match, Pool };
// Copies out.size() bytes from `off` of one arena of the imaged index into
// `out`; false when the index is gone or no longer of the image's lineage.
using ArenaReader = std::function<bool(Arena, uint64_t off, std::span<char> out)>;
// What an ArenaReader does under the lock it holds, given the index now held.
bool read_arena(const index::Index& index, const IndexImage& image, Arena which, uint64_t off, std::span<char> out);

// The same file as write_atomic of the index the image was taken from, at
// that time. A reader that refuses ends the write as failed, with the
// target as it was.
util::Status write_atomic(const IndexImage& image, const ArenaReader& arenas, const IndexMeta& meta,
                          const std::string& target);

class SharedView;

// What materialising may spend on folder paths, per byte of the file.
inline constexpr uint64_t kPathBytesPerFileByte = 4;

// Maps the file read-only and validates its layout and its entry table.
std::expected<std::unique_ptr<SharedView>, LoadError> load_mmap(const std::string& path);

// An IndexView over a read-only mapping of "index.bin". Immutable: any number
// of threads may read it at once. Renaming a new file over the path does not
// disturb it; it keeps the file it mapped until it is dropped.
class SharedView final : public index::IndexView {
 public:
  ~SharedView() override;
  SharedView(const SharedView&) = delete;
  SharedView& operator=(const SharedView&) = delete;

  const IndexMeta& meta() const { return meta_; }
  uint32_t size() const { return count_; }
  // Entries whose removed bit is clear, counted when the file was checked.
  uint32_t live() const { return live_; }

  // IndexView: every result borrows from the mapping.
  std::span<const index::Entry> entries() const override;
  std::string_view display_arena() const override;
  std::string_view match_arena() const override;
  std::string_view path_pool() const override;
  index::Seg path_seg(uint32_t entry) const override;

  // An owned index with the file's entry numbers: the names each entry
  // references, as stored, and the folder paths of live folders recomputed.
  // Removed entries stay, as removed. The recomputed folder paths may take
  // at most `limits.max_arena` bytes and at most kPathBytesPerFileByte
  // times the file's length: a file holds its own folder paths, so only a
  // damaged table (a long chain of nested folders, whose paths grow with
  // the square of the depth) asks for more. Its live folders past that
  // point, and what lies below them, come back as removed (and are logged)
  // rather than costing memory out of all proportion to the file; their
  // number goes to `dropped`, so that a caller can take the file as damaged.
  index::Index materialize(const index::Limits& limits = {}, uint32_t* dropped = nullptr) const;

 private:
  friend std::expected<std::unique_ptr<SharedView>, LoadError> load_mmap(const std::string& path);
  SharedView() = default;

  const char* at(size_t off) const { return static_cast<const char*>(map_) + off; }

  IndexMeta meta_;
  void* map_ = nullptr;
  size_t map_len_ = 0;
  size_t entries_at_ = 0;
  size_t display_at_ = 0;
  size_t match_at_ = 0;
  size_t pool_at_ = 0;
  size_t seg_at_ = 0;
  uint32_t count_ = 0;
  uint32_t live_ = 0;
  // Name bytes all entries reference, found while validating, so that
  // materialising allocates once.
  uint64_t display_refs_ = 0;
  uint64_t match_refs_ = 0;
};

}  // namespace engine::persist

template <>
struct fmt::formatter<engine::persist::LoadError> : fmt::formatter<std::string_view> {
  auto format(const engine::persist::LoadError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
