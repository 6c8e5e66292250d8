#include "engine/persist/persist.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/pool.h"
#include "util/utf8.h"

namespace engine::persist {

// The entry and folder-path tables are copied to and read from the file as
// they lie in memory, which is the file's little-endian layout only here.
static_assert(std::endian::native == std::endian::little, "index.bin is read in place: little-endian hosts only");
static_assert(sizeof(index::Entry) == 24 && sizeof(index::Seg) == 8);

namespace {

using entry::kFolder;
using entry::kNoParent;
using entry::kRemoved;

constexpr size_t kHeaderLen = 36;  // magic .. event_id
constexpr uint64_t kU32Max = 0xFFFFFFFFull;
// An index arena is addressed by u32 offsets; nothing larger can be built.
constexpr uint64_t kArenaMax = index::Limits{}.max_arena;


LoadError truncated() { return LoadError{LoadError::Truncated{}}; }
LoadError io_error(util::Error e) { return LoadError{LoadError::Io{std::move(e)}}; }

template <typename T>
char* put(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}

char* put_bytes(char* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

util::Status check_list(const std::vector<std::string>& list, const char* what) {
  if (list.size() > kU32Max) return util::fail(util::Error::invalid_input(fmt::format("{}过多: {}", what, list.size())));
  for (const auto& s : list)
    if (s.size() > kU32Max) return util::fail(util::Error::invalid_input(fmt::format("{}过长: {} 字节", what, s.size())));
  return {};
}

size_t list_len(const std::vector<std::string>& list) {
  size_t n = 4;
  for (const auto& s : list) n += 4 + s.size();
  return n;
}

// A file written in order through a buffer, in whole buffers from its
// start, so that every write covers one aligned stretch of the file. Pieces
// are copied in, however large. The first failure is kept and ends all
// writing.
class FileOut {
 public:
  explicit FileOut(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(kBuf)) {}

  void add(std::string_view bytes) {
    while (!bytes.empty() && status_) {
      const size_t n = std::min(bytes.size(), kBuf - used_);
      std::memcpy(buf_.get() + used_, bytes.data(), n);
      used_ += n;
      written_ += n;
      bytes.remove_prefix(n);
      if (used_ == kBuf) flush();
    }
  }
  // `len` bytes that fill(off, dst, n) copies in, n at a time, straight
  // into the buffer; a fill that fails ends all writing with `failed`.
  template <typename Fill>
  void add_filled(uint64_t len, Fill&& fill, const char* failed) {
    for (uint64_t off = 0; off < len && status_;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(len - off, kBuf - used_));
      if (!fill(off, buf_.get() + used_, n)) {
        status_ = util::fail(util::Error(failed));
        return;
      }
      used_ += n;
      written_ += n;
      off += n;
      if (used_ == kBuf) flush();
    }
  }
  template <typename T>
  void add_value(T v) {
    char raw[sizeof v];
    std::memcpy(raw, &v, sizeof v);
    add(std::string_view(raw, sizeof v));
  }
  void add_list(const std::vector<std::string>& list) {
    add_value(static_cast<uint32_t>(list.size()));
    for (const auto& s : list) {
      add_value(static_cast<uint32_t>(s.size()));
      add(s);
    }
  }
  void flush() {
    if (!status_ || used_ == 0) return;
    status_ = util::fs::write_all(fd_, std::string_view(buf_.get(), used_));
    used_ = 0;
  }
  const util::Status& status() const { return status_; }
  size_t written() const { return written_; }

 private:
  // The file system keeps what one write fills in pages as large as the
  // write, up to 2 MiB, and a mapping of the file later takes one fault per
  // such page: written in small pieces, the next start's load pays many
  // times over. The buffer is a mapping of its own, gone after the write.
  static constexpr size_t kBuf = 2 << 20;
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  util::Status status_;
  size_t written_ = 0;
};

// Bounds-checked reads from the mapping: every read first checks that the
// bytes are there, so no count or length from the file reaches a pointer or
// an allocation unchecked.
struct Cursor {
  const char* base;
  size_t size;
  size_t pos;

  size_t left() const { return size - pos; }

  template <typename T>
  bool read(T* out) {
    if (left() < sizeof(T)) return false;
    std::memcpy(out, base + pos, sizeof(T));
    pos += sizeof(T);
    return true;
  }
  // Skips `n` bytes; `n` comes from the file, so it is compared, never added.
  bool skip(uint64_t n) {
    if (n > left()) return false;
    pos += static_cast<size_t>(n);
    return true;
  }
  bool read_list(std::vector<std::string>* out) {
    uint32_t count = 0;
    if (!read(&count)) return false;
    // Each element needs at least its 4-byte length.
    if (count > left() / 4) return false;
    out->reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t len = 0;
      if (!read(&len) || len > left()) return false;
      out->emplace_back(base + pos, len);
      pos += len;
    }
    return true;
  }
};

}  // namespace

std::string LoadError::to_string() const {
  struct Text {
    std::string operator()(const BadMagic&) const { return "magic 不符"; }
    std::string operator()(const Version& v) const { return fmt::format("版本不识别: {}", v.found); }
    std::string operator()(const Truncated&) const { return "文件过短或布局损坏"; }
    std::string operator()(const Io& io) const { return io.error.to_string(); }
  };
  return std::visit(Text{}, value);
}

util::Error LoadError::to_error() const {
  if (const Io* io = std::get_if<Io>(&value)) return io->error;
  return util::Error(to_string());
}

util::Result<std::string> tmp_path_for(const std::string& target) { return util::fs::tmp_path_for(target); }

namespace {

// The tables of one file, wherever they are held: `seg_of` is called for
// each entry number in ascending order, `add_arenas` adds the display,
// match and pool arenas of the given lengths in that order.
template <typename SegOf, typename AddArenas>
util::Status write_tables(std::span<const index::Entry> entries, uint64_t display_len, uint64_t match_len,
                          uint64_t pool_len, uint32_t removed, SegOf&& seg_of, AddArenas&& add_arenas,
                          const IndexMeta& meta, const std::string& target) {
  // A target without a file name fails before anything is built or created.
  auto first_tmp = tmp_path_for(target);
  if (!first_tmp) return std::unexpected(std::move(first_tmp.error()));

  if (auto s = check_list(meta.roots, "扫描根"); !s) return s;
  if (auto s = check_list(meta.excludes, "排除项"); !s) return s;

  const auto n = static_cast<uint32_t>(entries.size());

  const size_t before_seg =
      kHeaderLen + list_len(meta.roots) + list_len(meta.excludes) + 24 + display_len + match_len + pool_len;
  const size_t entries_at = align4(before_seg + 8 * size_t{n});
  const size_t total = entries_at + 24 * size_t{n};

  // Written as it is made, through one buffer of a couple of megabytes,
  // so a large index never exists twice in memory.
  auto write = [&](int fd) -> util::Status {
    FileOut out(fd);
    char head[kHeaderLen];
    char* p = head;
    p = put_bytes(p, std::string_view(kMagic, 4));
    p = put(p, kVersion);
    p = put(p, n);
    p = put(p, removed);
    p = put(p, n);  // folder-path pairs: one per entry
    p = put(p, meta.built_at);
    p = put(p, meta.event_id);
    out.add(std::string_view(head, kHeaderLen));
    out.add_list(meta.roots);
    out.add_list(meta.excludes);
    out.add_value(uint64_t{display_len});
    out.add_value(uint64_t{match_len});
    out.add_value(uint64_t{pool_len});
    add_arenas(out);
    // One pair per entry, (0, 0) for files; the index keeps pairs only for
    // its folders.
    for (uint32_t i = 0; i < n; ++i) out.add_value(seg_of(i));
    const size_t pad = entries_at - (before_seg + 8 * size_t{n});
    out.add(std::string_view("\0\0\0", pad));
    // The same index must always give the same bytes, and no stray bit may
    // make the loader refuse the file: the padding is zeroed and the flags
    // keep only their two defined bits, whatever an entry holds.
    for (const index::Entry& e : entries) {
      char row[24];
      std::memcpy(row, &e, sizeof row);
      row[20] = static_cast<char>(row[20] & (kFolder | kRemoved));
      row[21] = row[22] = row[23] = 0;
      out.add(std::string_view(row, sizeof row));
    }
    out.flush();
    if (!out.status()) return out.status();
    if (out.written() != total) return util::fail("索引文件长度不符: 写出 {} 字节, 应为 {} 字节", out.written(), total);
    return {};
  };

  // A leftover of an earlier process with the same pid (a crash between
  // create and rename) can hold the name; the next sequence number is free.
  std::string tmp = std::move(*first_tmp);
  for (int attempt = 0;; ++attempt) {
    auto s = util::fs::replace_file_with(target, tmp, write, util::fs::ReplaceOptions{.mode = 0600, .flush = true});
    if (s || s.error().os_code() != EEXIST || attempt == 7) return s;
    auto next = tmp_path_for(target);
    if (!next) return std::unexpected(std::move(next.error()));
    tmp = std::move(*next);
  }
}

}  // namespace

util::Status write_atomic(const index::Index& index, const IndexMeta& meta, const std::string& target) {
  const std::string_view display = index.display_arena(), match = index.match_arena(), pool = index.path_pool();
  return write_tables(
      index.entries(), display.size(), match.size(), pool.size(), index.removed(),
      [&](uint32_t i) { return index.path_seg(i); },
      [&](FileOut& out) {
        out.add(display);
        out.add(match);
        out.add(pool);
      },
      meta, target);
}

IndexImage image_of(const index::Index& index) {
  IndexImage img;
  const auto ents = index.entries();
  img.entries.assign(ents.begin(), ents.end());
  img.removed = index.removed();
  img.display_len = index.display_arena().size();
  img.match_len = index.match_arena().size();
  img.pool_len = index.path_pool().size();
  img.lineage = index.lineage();
  img.folder_segs.reserve(index.folder_count());
  for (uint32_t i = 0; i < ents.size(); ++i) {
    const index::Seg sg = index.path_seg(i);
    if (sg != index::Seg{}) img.folder_segs.emplace_back(i, sg);
  }
  return img;
}

bool read_arena(const index::Index& index, const IndexImage& image, Arena which, uint64_t off, std::span<char> out) {
  if (index.lineage() != image.lineage) return false;
  const std::string_view a = which == Arena::Display ? index.display_arena()
                             : which == Arena::Match ? index.match_arena()
                                                     : index.path_pool();
  if (off > a.size() || out.size() > a.size() - off) return false;
  if (!out.empty()) std::memcpy(out.data(), a.data() + off, out.size());
  return true;
}

util::Status write_atomic(const IndexImage& image, const ArenaReader& arenas, const IndexMeta& meta,
                          const std::string& target) {
  size_t next = 0;
  const auto& segs = image.folder_segs;
  return write_tables(
      image.entries, image.display_len, image.match_len, image.pool_len, image.removed,
      [&](uint32_t i) {
        while (next < segs.size() && segs[next].first < i) ++next;
        return next < segs.size() && segs[next].first == i ? segs[next].second : index::Seg{};
      },
      [&](FileOut& out) {
        const std::pair<Arena, uint64_t> parts[] = {
            {Arena::Display, image.display_len}, {Arena::Match, image.match_len}, {Arena::Pool, image.pool_len}};
        for (const auto& [which, len] : parts) {
          const Arena w = which;
          out.add_filled(
              len, [&](uint64_t off, char* dst, size_t n) { return arenas(w, off, std::span<char>(dst, n)); },
              "索引在写出期间被替换,本次写出作废");
        }
      },
      meta, target);
}

SharedView::~SharedView() {
  if (map_) ::munmap(map_, map_len_);
}

std::span<const index::Entry> SharedView::entries() const {
  // The table starts at a multiple of 4 from the page-aligned mapping.
  return {reinterpret_cast<const index::Entry*>(at(entries_at_)), count_};
}

std::string_view SharedView::display_arena() const { return {at(display_at_), match_at_ - display_at_}; }
std::string_view SharedView::match_arena() const { return {at(match_at_), pool_at_ - match_at_}; }
std::string_view SharedView::path_pool() const { return {at(pool_at_), seg_at_ - pool_at_}; }

index::Seg SharedView::path_seg(uint32_t entry) const {
  // The folder-path table follows the arenas and may sit at any offset.
  index::Seg s;
  std::memcpy(&s, at(seg_at_ + 8 * size_t{entry}), sizeof s);
  return s;
}

std::expected<std::unique_ptr<SharedView>, LoadError> load_mmap(const std::string& path) {
  // O_NONBLOCK: a FIFO planted at the path must not stall the open.
  util::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(io_error(util::last_os_error()));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(util::last_os_error()));
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(util::Error::os(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(util::Error("不是普通文件", util::ErrorKind::Io)));
  if (st.st_size <= 0) return std::unexpected(truncated());
  const auto size = static_cast<size_t>(st.st_size);

  std::unique_ptr<SharedView> view(new SharedView());
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return std::unexpected(io_error(util::last_os_error()));
  view->map_ = map;
  view->map_len_ = size;
  fd.reset();

  Cursor c{static_cast<const char*>(map), size, 0};
  if (size < 4) return std::unexpected(truncated());
  if (std::memcmp(c.base, kMagic, 4) != 0) return std::unexpected(LoadError{LoadError::BadMagic{}});
  c.pos = 4;

  uint32_t version = 0, n = 0, removed = 0, pairs = 0;
  if (!c.read(&version)) return std::unexpected(truncated());
  if (version != kVersion) return std::unexpected(LoadError{LoadError::Version{version}});
  IndexMeta& meta = view->meta_;
  uint64_t ld = 0, lm = 0, lp = 0;
  if (!c.read(&n) || !c.read(&removed) || !c.read(&pairs) || !c.read(&meta.built_at) || !c.read(&meta.event_id) ||
      !c.read_list(&meta.roots) || !c.read_list(&meta.excludes) || !c.read(&ld) || !c.read(&lm) || !c.read(&lp))
    return std::unexpected(truncated());

  view->display_at_ = c.pos;
  if (!c.skip(ld)) return std::unexpected(truncated());
  view->match_at_ = c.pos;
  if (!c.skip(lm)) return std::unexpected(truncated());
  view->pool_at_ = c.pos;
  if (!c.skip(lp)) return std::unexpected(truncated());
  view->seg_at_ = c.pos;
  if (pairs != n || !c.skip(8 * uint64_t{n})) return std::unexpected(truncated());
  c.pos = align4(c.pos);
  if (c.pos > size) return std::unexpected(truncated());
  view->entries_at_ = c.pos;
  if (!c.skip(24 * uint64_t{n})) return std::unexpected(truncated());
  view->count_ = n;

  // The table itself, in one pass and without scratch memory (fresh pages
  // would cost more than the pass): every name range inside its arena,
  // every folder-path pair inside the pool, flags within their two bits,
  // and every parent before its child, so that every parent walk ends at a
  // root. The name sums bound what materialising copies, so that a damaged
  // table cannot ask for an owned index beyond its 32-bit offsets.
  // Every row is checked on its own, so a large table is checked in
  // slices on all processors: the pass is mostly the first touch of the
  // mapped table's pages, and it stands between a start and its first
  // answer.
  const std::span<const index::Entry> ents = view->entries();
  const char* segs = view->at(view->seg_at_);
  struct Slice {
    bool bad = false;
    uint64_t display_refs = 0;
    uint64_t match_refs = 0;
    uint32_t live = 0;
  };
  constexpr size_t kSlice = 1 << 16;
  std::vector<Slice> slices((size_t{n} + kSlice - 1) / kSlice);
  auto check = [&](size_t sb, size_t se) {
    for (size_t k = sb; k < se; ++k) {
      Slice& sl = slices[k];
      const uint32_t end = static_cast<uint32_t>(std::min<size_t>(n, (k + 1) * kSlice));
      for (auto i = static_cast<uint32_t>(k * kSlice); i < end; ++i) {
        const index::Entry& e = ents[i];
        index::Seg s;
        std::memcpy(&s, segs + 8 * size_t{i}, sizeof s);
        if (uint64_t{e.display_off} + e.display_len > ld || uint64_t{e.match_off} + e.match_len > lm ||
            uint64_t{s.off} + s.len > lp || e.flags > (kFolder | kRemoved) ||
            (e.parent != kNoParent && e.parent >= i)) {
          sl.bad = true;
          break;
        }
        sl.display_refs += e.display_len;
        sl.match_refs += e.match_len;
        sl.live += (e.flags & kRemoved) ? 0 : 1;
      }
    }
  };
  if (slices.size() > 1)
    util::pool::parallel_for(slices.size(), 1, check);
  else
    check(0, slices.size());
  uint64_t display_refs = 0, match_refs = 0;
  uint32_t live = 0;
  for (const Slice& sl : slices) {
    if (sl.bad) return std::unexpected(truncated());
    display_refs += sl.display_refs;
    match_refs += sl.match_refs;
    live += sl.live;
  }
  view->live_ = live;
  if (display_refs > kArenaMax || match_refs > kArenaMax) return std::unexpected(truncated());
  view->display_refs_ = display_refs;
  view->match_refs_ = match_refs;
  return view;
}

index::Index SharedView::materialize(const index::Limits& limits, uint32_t* dropped_out) const {
  index::Index::Parts parts;
  parts.entries.reserve(count_);
  parts.display_arena.reserve(display_refs_);
  parts.match_arena.reserve(match_refs_);
  const char* display = at(display_at_);
  const char* match = at(match_at_);
  const std::span<const index::Entry> ents = entries();

  // Folder-path length of each entry as the owned index computes it: its
  // match name after its parent's path and a "/". No index can have
  // written more folder-path bytes than its pool addresses, but a damaged
  // table with long parent chains can ask for far more; the live folders
  // whose paths do not fit, and everything below them, are taken as
  // removed instead. kTooLong marks such an entry for its children.
  constexpr uint32_t kTooLong = 0xFFFFFFFF;
  auto path_len = std::make_unique_for_overwrite<uint32_t[]>(count_);
  const uint64_t budget = std::min<uint64_t>(limits.max_arena, kPathBytesPerFileByte * uint64_t{map_len_});
  uint64_t pool = 0;
  uint32_t dropped = 0;

  for (uint32_t i = 0; i < count_; ++i) {
    const index::Entry& e = ents[i];
    // Copied field by field so the new table's padding is zero whatever the
    // file held there.
    index::Entry out;
    out.display_off = static_cast<uint32_t>(parts.display_arena.size());
    out.display_len = e.display_len;
    out.match_off = static_cast<uint32_t>(parts.match_arena.size());
    out.match_len = e.match_len;
    out.parent = e.parent;
    out.flags = e.flags;
    parts.display_arena.append(display + e.display_off, e.display_len);
    parts.match_arena.append(match + e.match_off, e.match_len);

    uint64_t len = e.match_len;
    if (e.parent != kNoParent) len += 1 + uint64_t{path_len[e.parent]};
    const bool live = !(e.flags & kRemoved);
    bool fits = len < kTooLong;
    if (fits && live && (e.flags & kFolder)) {
      fits = pool + len <= budget;
      if (fits) pool += len;
    }
    path_len[i] = fits ? static_cast<uint32_t>(len) : kTooLong;
    if (!fits && live) {
      out.flags |= kRemoved;
      ++dropped;
    }
    parts.entries.push_back(out);
  }
  if (dropped) util::log::warn("索引文件的文件夹路径超出 {} 字节上限, {} 个条目按已删除处理", budget, dropped);
  if (dropped_out) *dropped_out = dropped;
  return index::Index::from_parts(std::move(parts));
}

}  // namespace engine::persist
