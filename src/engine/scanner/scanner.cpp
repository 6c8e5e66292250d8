#include "engine/scanner/scanner.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "util/folder_reader.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/paths.h"
#include "util/pool.h"
#include "util/utf8.h"

namespace engine::scanner {
namespace {

using entry::kFolder;
using entry::kNoParent;

// The roots without repeats (compared as paths), first occurrence kept.
std::vector<std::string_view> distinct_roots(std::span<const std::string> roots) {
  std::vector<std::string_view> out;
  for (const std::string& r : roots) {
    bool seen = std::ranges::any_of(out, [&](std::string_view o) { return util::paths::same_path(o, r); });
    if (!seen) out.push_back(r);
  }
  return out;
}

// Inserts one root entry per root of `distinct` and hands each (path, entry
// number) to `placed`: the seeding both walks start with.
template <typename Placed>
util::Status insert_roots(index::Index& idx, const std::vector<std::string_view>& distinct, Placed&& placed) {
  for (std::string_view r : distinct) {
    auto id = idx.insert(util::to_lossy_utf8(r), kNoParent, kFolder);
    if (!id) return util::fail(std::move(id.error()).context(fmt::format("无法把扫描根 {} 加入索引", r)));
    placed(r, *id);
  }
  return {};
}

// What every walk shares: the exclusions and the roots that are crawled as
// roots of their own, so that a root inside another is listed once.
struct WalkRules {
  std::span<const std::string> excludes;
  std::unordered_set<std::string, DirMap::Hash, std::equal_to<>> root_keys;  // only with several roots

  WalkRules(std::span<const std::string> ex, const std::vector<std::string_view>& roots) : excludes(ex) {
    if (roots.size() > 1)
      for (std::string_view r : roots) root_keys.insert(util::paths::normalize(r));
  }
  bool is_other_root(std::string_view path) const {
    if (root_keys.empty()) return false;
    DirMap::Key k(path);
    return root_keys.contains(k.view);
  }
};

constexpr size_t kParallelMove = 100'000;
constexpr size_t kMaxOpen = 8;

// A folder that could not be opened: a refusal is a gap, anything else
// one I/O error.
void open_failed(std::string_view path, int err, ScanGaps& gaps) {
  if (is_permission_error(err))
    gaps.gaps.push_back(Gap{std::string(path), util::Error::os(err).to_string()});
  else
    ++gaps.io_errors;
}

// The first step of classification, before any name or path is made:
// Error (with the errno of the failed lookup), Skip for a link, File or
// Folder.
Classified::Kind kind_of(const DirItem& item, util::fs::FolderReader& reader, int* error) {
  unsigned char type = item.d_type;
  if (type == DT_UNKNOWN) {
    auto st = reader.lstat(item.dir_fd, item.name);
    if (!st) {
      *error = st.error().os_code();
      return Classified::Kind::Error;
    }
    type = IFTODT(st->st_mode);
  }
  if (type == DT_LNK) return Classified::Kind::Skip;  // links to files and to folders alike
  return type == DT_DIR ? Classified::Kind::Folder : Classified::Kind::File;
}

// Lists one open folder, classified as classify_entry does, without making a
// name per entry: `on_file(raw name)` for each file, `on_dir(raw name,
// path)` for each folder to descend into; either returns false to stop. A
// failed read or type lookup is one I/O error.
template <typename OnFile, typename OnDir>
void list_fd(util::fs::FolderReader& reader, int fd, std::string_view path, const WalkRules& rules,
             util::fs::ListBuffer& buf, ScanGaps& gaps, OnFile&& on_file, OnDir&& on_dir) {
  auto listed = util::fs::list(reader, fd, buf, [&](const util::fs::FolderItem& it) {
    int error = 0;
    switch (kind_of(DirItem{fd, path, it.name, it.type}, reader, &error)) {
      case Classified::Kind::Error:
        ++gaps.io_errors;
        break;
      case Classified::Kind::Skip:
        break;
      case Classified::Kind::File:
        return on_file(it.name);
      case Classified::Kind::Folder: {
        std::string sub = util::paths::join(path, it.name);
        if (is_excluded(sub, rules.excludes) || rules.is_other_root(sub)) break;
        return on_dir(it.name, std::move(sub));
      }
    }
    return true;
  });
  if (!listed) ++gaps.io_errors;
}

// The display name of raw bytes, without a copy when they are valid UTF-8.
std::string_view display_name(std::string_view raw, std::string& scratch) {
  if (util::is_valid_utf8(raw)) return raw;
  scratch = util::to_lossy_utf8(raw);
  return scratch;
}

// Opens a queued folder by its path: a root through a link, a found folder
// never (a link put in its place since is not followed).
util::Result<util::fs::Fd> open_queued(util::fs::FolderReader& reader, std::string_view path, bool root) {
  return reader.open(util::fs::kNoFolder, path, root ? util::fs::Follow::Yes : util::fs::Follow::No);
}

// --- parallel collection ---------------------------------------------------

struct Item {
  const CrawlPath* path = nullptr;  // in some worker's (or the roots') RecText
  uint32_t depth = 0;  // component count of the path
  bool root = false;   // a root is opened through a link, a found folder never
};

// Records of one listing share a depth, so the depth is kept per run of
// records instead of per record.
struct Run {
  size_t begin;
  uint32_t depth;
};

// Frees what was allocated on a huge-page boundary (`huge`) or plainly.
inline constexpr std::align_val_t kHugeAlign{util::memory::kHugePage};
struct HugeOrPlainFree {
  bool huge = false;
  void operator()(void* p) const {
    if (huge)
      ::operator delete(p, kHugeAlign);
    else
      ::operator delete(p);
  }
};

// Uninitialised room for `bytes`, on a huge-page boundary when `huge`.
template <typename T>
std::unique_ptr<T[], HugeOrPlainFree> new_room(size_t bytes, bool huge) {
  void* room = huge ? ::operator new(bytes, kHugeAlign) : ::operator new(bytes);
  return std::unique_ptr<T[], HugeOrPlainFree>(static_cast<T*>(room), HugeOrPlainFree{huge});
}

// A worker's records in fixed-size blocks: growing never moves what is
// already there. A block is over a mebibyte, so that it gets a mapping of
// its own (the daemon maps blocks from 1 MiB up) and goes back to the
// system with the records instead of leaving heap pages behind the
// longer-lived tables that grow meanwhile. The first block is the
// smallest such, for the many workers of a small crawl; the others are
// 4 MiB on a huge-page boundary, so that a large crawl's records lie on
// huge pages (see touch_pages), far cheaper to fault in.
class RecBlocks {
 public:
  static constexpr size_t kFirst = size_t{1} << 15;
  static constexpr size_t kBigBytes = size_t{4} << 20;
  static constexpr size_t kBig = kBigBytes / sizeof(Rec);

  void push_back(Rec&& r) {
    if (size_ == room_) add_block();
    ::new (static_cast<void*>(&(*this)[size_])) Rec(std::move(r));
    ++size_;
  }
  size_t size() const { return size_; }
  Rec& operator[](size_t i) {
    if (i < kFirst) return blocks_[0][i];
    const size_t j = i - kFirst;
    return blocks_[1 + j / kBig][j % kBig];
  }
  void clear() {
    blocks_.clear();
    size_ = room_ = 0;
  }

 private:
  static_assert(std::is_trivially_destructible_v<Rec>);
  void add_block() {
    const bool first = blocks_.empty();
    const size_t bytes = first ? kFirst * sizeof(Rec) : kBigBytes;
    auto block = new_room<Rec>(bytes, !first);
    // Filled to the end: its pages are taken in one go rather than
    // faulted in one at a time.
    util::memory::touch_pages(block.get(), bytes);
    blocks_.push_back(std::move(block));
    room_ += first ? kFirst : kBig;
  }
  std::vector<std::unique_ptr<Rec[], HugeOrPlainFree>> blocks_;
  size_t size_ = 0;
  size_t room_ = 0;
};

// A folder being walked below: its open descriptor and the folders found in
// it that are still to be walked.
struct Frame {
  util::fs::Fd fd;
  std::vector<Item> pending;
};

struct Worker {
  const CrawlPath* current = nullptr;  // the folder being opened or listed, for the log
  std::vector<Frame> stack;
  RecText text;
  RecBlocks recs;
  std::vector<Run> runs;
  ScanGaps gaps;
  std::vector<Item> found;
  util::fs::ListBuffer buf;
};

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> queue;
  std::atomic<size_t> queued = 0;  // queue.size(), readable without the lock
  size_t low_water = 0;            // below this many queued folders, share
  unsigned active = 0;             // workers listing a folder right now
  const WalkRules* rules = nullptr;
  util::fs::FolderReader* reader = nullptr;
  FolderHook* hook = nullptr;
};

void list_into(Worker& w, const Shared& sh, const Item& it, int fd) {
  if (sh.hook) sh.hook->before_listing(fd, it.path->view(), it.root);
  w.runs.push_back(Run{w.recs.size(), it.depth + 1});
  list_fd(
      *sh.reader, fd, it.path->view(), *sh.rules, w.buf, w.gaps,
      [&](std::string_view raw) {
        w.recs.push_back(Rec{Rec::Kind::File, it.path, w.text.add_name(raw), nullptr});
        return true;
      },
      [&](std::string_view raw, std::string&& sub) {
        const CrawlPath* p = w.text.add_path(sub);
        w.recs.push_back(Rec{Rec::Kind::Dir, it.path, w.text.add_name(raw), p});
        w.found.push_back(Item{p, it.depth + 1, false});
        return true;
      });
}

// Hands the folders found so far to the queue; `finished` when this worker
// is done with its folder, which may end the crawl.
void publish(Worker& w, Shared& sh, bool finished) {
  if (w.found.empty() && !finished) return;
  size_t pushed = 0;
  bool done = false;
  {
    std::lock_guard lk(sh.mu);
    try {
      for (Item& f : w.found) {
        sh.queue.push_back(std::move(f));
        ++pushed;
      }
    } catch (...) {
      // Folders that could not be queued stay in the index without
      // contents: the disk has them, so the crawl is not whole.
      w.gaps.io_errors += static_cast<uint32_t>(w.found.size() - pushed);
      for (size_t k = pushed; k < w.found.size(); ++k)
        w.gaps.note_failure(w.found[k].path->view(), "内存不足,文件夹未能排入扫描队列");
    }
    sh.queued.store(sh.queue.size(), std::memory_order_relaxed);
    if (finished) {
      --sh.active;
      done = sh.active == 0 && sh.queue.empty();
    }
  }
  w.found.clear();
  if (done || pushed > 1)
    sh.cv.notify_all();
  else if (pushed == 1)
    sh.cv.notify_one();
}

// Lists the folder and walks below it depth-first, each folder opened
// relative to its open parent, so the kernel resolves one name instead of
// the whole path (which also keeps a deep chain linear). Found folders go to
// the shared queue whenever it runs low, so idle workers always get work;
// at most kMaxOpen folders of one worker are open at once.
void descend(Worker& w, Shared& sh, Item first) {
  auto& stack = w.stack;
  stack.clear();
  auto enter = [&](util::fs::Fd fd, const Item& it) {
    list_into(w, sh, it, fd.get());
    stack.push_back(Frame{std::move(fd), std::move(w.found)});
    w.found.clear();
  };
  auto share = [&](std::vector<Item>& items, size_t keep) {
    while (items.size() > keep) {
      w.found.push_back(std::move(items.back()));
      items.pop_back();
    }
    publish(w, sh, false);
  };

  w.current = first.path;
  auto fd = open_queued(*sh.reader, first.path->view(), first.root);
  if (!fd) {
    open_failed(first.path->view(), fd.error().os_code(), w.gaps);
    return;
  }
  enter(std::move(*fd), first);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.pending.empty()) {
      stack.pop_back();
      continue;
    }
    if (stack.size() >= kMaxOpen) {
      share(top.pending, 0);
      continue;
    }
    if (sh.queued.load(std::memory_order_relaxed) < sh.low_water) share(top.pending, 1);
    Item next = std::move(top.pending.back());
    top.pending.pop_back();
    w.current = next.path;
    auto child = sh.reader->open(top.fd.get(), util::paths::file_name(next.path->view()), util::fs::Follow::No);
    if (!child) {
      const int err = child.error().os_code();
      if (err == EMFILE || err == ENFILE) {
        // Out of descriptors here: some other worker opens it later.
        w.found.push_back(std::move(next));
        publish(w, sh, false);
      } else {
        open_failed(next.path->view(), err, w.gaps);
      }
      continue;
    }
    // The parent's last folder: its descriptor is done with, so a chain
    // keeps one frame.
    if (top.pending.empty()) stack.pop_back();
    enter(std::move(*child), next);
  }
}

// After a failure inside descend: the folders it had found but not yet
// listed go to the queue with the worker's other finds.
void rescue(Worker& w) {
  for (Frame& f : w.stack)
    for (Item& it : f.pending) w.found.push_back(std::move(it));
  w.stack.clear();
}

// Takes folders until the queue is empty and no worker is still listing one
// (a listing in progress may queue more).
void work(Worker& w, Shared& sh) {
  for (;;) {
    Item it;
    {
      std::unique_lock lk(sh.mu);
      sh.cv.wait(lk, [&] { return !sh.queue.empty() || sh.active == 0; });
      if (sh.queue.empty()) return;
      it = std::move(sh.queue.front());
      sh.queue.pop_front();
      sh.queued.store(sh.queue.size(), std::memory_order_relaxed);
      ++sh.active;
    }
    w.current = it.path;
    try {
      descend(w, sh, std::move(it));
    } catch (const std::exception& e) {
      util::log::error("扫描文件夹 {} 时出错：{}", w.current->view(), e.what());
      ++w.gaps.io_errors;
      w.gaps.note_failure(w.current->view(), e.what());
      rescue(w);
    } catch (...) {
      util::log::error("扫描文件夹 {} 时出现未知错误", w.current->view());
      ++w.gaps.io_errors;
      w.gaps.note_failure(w.current->view(), "未知错误");
      rescue(w);
    }
    w.current = nullptr;
    publish(w, sh, true);
  }
}

void work_guarded(Worker& w, Shared& sh) {
  try {
    work(w, sh);
  } catch (const std::exception& e) {
    util::log::error("扫描线程异常退出：{}", e.what());
    w.gaps.note_failure(w.current ? w.current->view() : std::string_view(), e.what());
  } catch (...) {
    util::log::error("扫描线程异常退出");
    w.gaps.note_failure(w.current ? w.current->view() : std::string_view(), "未知错误");
  }
}

// Joins the workers' lists in start order and puts them parents-first: a
// stable counting sort by depth, which is the stable sort by (depth,
// position) in linear time. Every (worker, depth) pair owns a known range
// of the output, so the workers' records are moved in parallel.
RecArray parents_first(std::vector<Worker>& workers) {
  size_t total = 0;
  uint32_t lo = UINT32_MAX, hi = 0;
  for (const Worker& w : workers) {
    total += w.recs.size();
    for (const Run& r : w.runs) {
      lo = std::min(lo, r.depth);
      hi = std::max(hi, r.depth);
    }
  }
  if (total == 0) return {};
  const bool parallel = total >= kParallelMove;
  RecArray out = RecArray::unmade(total);
  // Fresh memory costs a page fault per page on first touch, and faults
  // are slow (very slow under some hypervisors): its pages are taken at
  // once before the records are laid out.
  if (parallel) util::memory::touch_pages(out.data(), total * sizeof(Rec));
  const size_t depths = size_t{hi} - lo + 1;
  auto for_runs = [&](Worker& w, auto&& body) {
    for (size_t i = 0; i < w.runs.size(); ++i) {
      size_t end = i + 1 < w.runs.size() ? w.runs[i + 1].begin : w.recs.size();
      body(w.runs[i].begin, end, w.runs[i].depth - lo);
    }
  };
  // start[w * depths + d]: where worker w's records of depth d begin.
  std::vector<size_t> start(workers.size() * depths, 0);
  for (size_t w = 0; w < workers.size(); ++w)
    for_runs(workers[w], [&](size_t b, size_t e, uint32_t d) { start[w * depths + d] += e - b; });
  size_t at = 0;
  for (size_t d = 0; d < depths; ++d)
    for (size_t w = 0; w < workers.size(); ++w) {
      size_t n = start[w * depths + d];
      start[w * depths + d] = at;
      at += n;
    }
  auto move_out = [&](size_t wb, size_t we) {
    for (size_t w = wb; w < we; ++w) {
      Worker& wk = workers[w];
      for_runs(wk, [&](size_t b, size_t e, uint32_t d) {
        size_t& s = start[w * depths + d];
        for (size_t i = b; i < e; ++i) out.make(s++, std::move(wk.recs[i]));
      });
      wk.recs.clear();
    }
  };
  // A small crawl is moved faster than the pool wakes up.
  if (parallel)
    util::pool::parallel_for(workers.size(), 1, move_out);
  else
    move_out(0, workers.size());
  return out;
}

// Folder path objects -> entry numbers, by address: open addressing with
// linear probing, for the folders one apply call inserts.
class AddressTable {
 public:
  const uint32_t* find(const void* key) const {
    if (size_ == 0) return nullptr;
    for (size_t i = slot(key);; i = (i + 1) & (size_ - 1)) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (!slots_[i].key) return nullptr;
    }
  }
  // Asks for the key's first slot ahead of its lookup: a table of a
  // hundred thousand folders is far bigger than the caches.
  void prefetch(const void* key) const {
    if (size_ != 0) __builtin_prefetch(&slots_[slot(key)]);
  }
  void reserve(size_t n) {
    if (n * 2 > size_) rehash(std::bit_ceil(std::max<size_t>(1024, n * 2)));
  }
  void insert(const void* key, uint32_t value) {
    if ((used_ + 1) * 2 > size_) grow();
    size_t i = slot(key);
    while (slots_[i].key && slots_[i].key != key) i = (i + 1) & (size_ - 1);
    if (!slots_[i].key) ++used_;
    slots_[i] = Slot{key, value};
  }

 private:
  struct Slot {
    const void* key = nullptr;
    uint32_t value = 0;
  };
  // A table for a whole crawl is megabytes of fresh memory, probed at
  // random: it starts on a huge-page boundary so that it lies on huge
  // pages (see touch_pages), which costs a fraction of small pages to
  // fault in and to reach.
  static constexpr size_t kHugeFrom = 4 << 20;
  size_t slot(const void* key) const {
    auto h = reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 20) & (size_ - 1);
  }
  void grow() { rehash(size_ == 0 ? 1024 : size_ * 2); }
  void rehash(size_t size) {
    const size_t bytes = size * sizeof(Slot);
    const bool huge = bytes >= kHugeFrom;
    auto fresh = new_room<Slot>(bytes, huge);
    if (huge) util::memory::touch_pages(fresh.get(), bytes);
    std::uninitialized_fill_n(fresh.get(), size, Slot{});
    std::unique_ptr<Slot[], HugeOrPlainFree> old = std::move(slots_);
    const size_t old_size = size_;
    slots_ = std::move(fresh);
    size_ = size;
    used_ = 0;
    for (size_t i = 0; i < old_size; ++i)
      if (old[i].key) insert(old[i].key, old[i].value);
  }
  std::unique_ptr<Slot[], HugeOrPlainFree> slots_;
  size_t size_ = 0;
  size_t used_ = 0;
};

// Whether a name is its own match form without asking the normaliser:
// ASCII with no capital.
bool plain_lower_ascii(std::string_view name) {
  for (unsigned char c : name)
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  return true;
}

// --- sequential walk --------------------------------------------------------

util::Result<Scan> scan_sequential(std::span<const std::string> roots, std::span<const std::string> excludes,
                                   util::fs::FolderReader& reader) {
  Scan scan;
  const auto distinct = distinct_roots(roots);
  const WalkRules rules(excludes, distinct);
  struct Queued {
    std::string path;
    uint32_t id;
    bool root;
  };
  std::deque<Queued> queue;
  auto seeded = insert_roots(scan.index, distinct, [&](std::string_view r, uint32_t id) {
    queue.push_back(Queued{std::string(r), id, true});
  });
  if (!seeded) return std::unexpected(std::move(seeded.error()));
  util::fs::ListBuffer buf;
  std::string scratch;
  std::optional<util::Error> failed;
  while (!queue.empty() && !failed) {
    auto [path, id, root] = std::move(queue.front());
    queue.pop_front();
    auto fd = open_queued(reader, path, root);
    if (!fd) {
      open_failed(path, fd.error().os_code(), scan.gaps);
      continue;
    }
    list_fd(
        reader, fd->get(), path, rules, buf, scan.gaps,
        [&](std::string_view raw) {
          auto r = scan.index.insert(display_name(raw, scratch), id, 0);
          if (!r) failed = std::move(r.error());
          return r.has_value();
        },
        [&](std::string_view raw, std::string&& sub) {
          auto r = scan.index.insert(display_name(raw, scratch), id, kFolder);
          if (!r) {
            failed = std::move(r.error());
            return false;
          }
          queue.push_back(Queued{std::move(sub), *r, false});
          return true;
        });
  }
  if (failed) return util::fail(std::move(*failed).context("索引已满，扫描中止"));
  return scan;
}

}  // namespace

bool is_permission_error(int err) { return err == EACCES || err == EPERM; }

void ScanGaps::note_failure(std::string_view path, std::string_view what) noexcept {
  ++failures;
  if (failed.size() >= kMaxNamedFailures) return;
  try {
    failed.push_back(Gap{std::string(path), std::string(what)});
  } catch (...) {
  }
}

// --- RecText ----------------------------------------------------------------

std::string_view RecText::add_name(std::string_view raw) {
  if (util::is_valid_utf8(raw)) return add_bytes(raw);
  return add_bytes(util::to_lossy_utf8(raw));
}

char* RecText::room(size_t n, size_t align) {
  // Large enough that blocks are few, and each one its own mapping that
  // goes back to the system when the records go (the daemon maps blocks
  // from 1 MiB up). A new block starts aligned for anything.
  constexpr size_t kBlock = 1024 * 1024;
  size_t at = (used_ + align - 1) & ~(align - 1);
  if (blocks_.empty() || at > cap_ || cap_ - at < n) {
    cap_ = std::max(kBlock, n);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(cap_));
    util::memory::touch_pages(blocks_.back().get(), cap_);
    at = 0;
  }
  used_ = at + n;
  return blocks_.back().get() + at;
}

std::string_view RecText::add_bytes(std::string_view bytes) {
  if (bytes.empty()) return {};
  char* at = room(bytes.size(), 1);
  std::memcpy(at, bytes.data(), bytes.size());
  return {at, bytes.size()};
}

const CrawlPath* RecText::add_path(std::string_view path) {
  char* at = room(sizeof(CrawlPath) + path.size(), alignof(CrawlPath));
  auto* p = new (at) CrawlPath(static_cast<uint32_t>(path.size()));
  if (!path.empty()) std::memcpy(at + sizeof(CrawlPath), path.data(), path.size());
  return p;
}

// --- classification and exclusion ---------------------------------------------

bool is_excluded(std::string_view path, std::span<const std::string> excludes) {
  for (const std::string& e : excludes) {
    if (e.empty()) continue;
    if (e[0] == '/') {
      if (util::paths::starts_with(path, e)) return true;
      continue;
    }
    size_t i = 0;
    while (i < path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      if (path.substr(i, j - i) == e) return true;
      i = j + 1;
    }
  }
  return false;
}

Classified classify_entry(const DirItem& item, std::span<const std::string> excludes,
                          util::fs::FolderReader& reader) {
  Classified c;
  const Classified::Kind kind = kind_of(item, reader, &c.error);
  if (kind == Classified::Kind::Error || kind == Classified::Kind::Skip) {
    c.kind = kind;
    return c;
  }
  if (kind == Classified::Kind::File) {
    c.kind = Classified::Kind::File;
    c.name = util::to_lossy_utf8(item.name);
    return c;
  }
  std::string path = util::paths::join(item.dir_path, item.name);
  if (is_excluded(path, excludes)) return c;
  c.kind = Classified::Kind::Folder;
  c.name = util::to_lossy_utf8(item.name);
  c.path = std::move(path);
  return c;
}

// --- the crawl's steps ----------------------------------------------------------

util::Status seed_roots(index::Index& idx, DirMap& map, std::span<const std::string> roots) {
  return insert_roots(idx, distinct_roots(roots), [&](std::string_view r, uint32_t id) { map.insert(r, id); });
}

Collected collect_records(std::span<const std::string> roots, std::span<const std::string> excludes,
                          unsigned threads, util::fs::FolderReader& reader, FolderHook* hook) {
  Collected out;
  const unsigned n = std::min(threads, util::pool::available_processors());
  if (n == 0 || roots.empty()) return out;
  try {
    const auto distinct = distinct_roots(roots);
    const WalkRules rules(excludes, distinct);
    Shared sh;
    sh.low_water = 2 * size_t{n};
    sh.rules = &rules;
    sh.reader = &reader;
    sh.hook = hook;
    RecText root_text;
    for (std::string_view r : distinct)
      sh.queue.push_back(Item{root_text.add_path(r),
                              static_cast<uint32_t>(util::paths::component_count(r)), true});

    std::vector<Worker> workers(n);
    std::vector<std::thread> running;
    running.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      try {
        running.emplace_back([&w = workers[i], &sh] { work_guarded(w, sh); });
      } catch (const std::system_error& e) {
        util::log::warn("无法启动扫描线程（{}），以 {} 个线程继续", e.what(), running.size());
        break;
      }
    }
    for (std::thread& t : running) t.join();
    // Whatever the threads left (none started, or all failed) is listed
    // here, so the crawl is complete whatever happened to them.
    if (!sh.queue.empty()) work_guarded(workers[0], sh);

    out.records = parents_first(workers);
    out.text.reserve(workers.size() + 1);
    out.text.push_back(std::move(root_text));
    for (Worker& w : workers) {
      out.text.push_back(std::move(w.text));
      out.gaps.io_errors += w.gaps.io_errors;
      for (Gap& g : w.gaps.gaps) out.gaps.gaps.push_back(std::move(g));
      out.gaps.failures += w.gaps.failures;
      for (Gap& g : w.gaps.failed)
        if (out.gaps.failed.size() < ScanGaps::kMaxNamedFailures) out.gaps.failed.push_back(std::move(g));
    }
  } catch (const std::exception& e) {
    util::log::error("扫描失败：{}", e.what());
    out.records.clear();
    ++out.gaps.io_errors;
    // Nothing below the roots is left: the crawl lacks all of it.
    for (const std::string& r : roots) out.gaps.note_failure(r, e.what());
  }
  return out;
}

size_t reserve_for(index::Index& idx, DirMap& map, std::span<const Rec> records) {
  size_t name_bytes = 0;
  size_t dirs = 0;
  size_t path_bytes = 0;
  for (const Rec& r : records) {
    name_bytes += r.name.size();
    if (r.kind == Rec::Kind::Dir) {
      ++dirs;
      // A folder's stored path is about its crawl path's length (match
      // names can differ in length from on-disk names).
      if (r.path) path_bytes += r.path->view().size();
    }
  }
  idx.reserve_batch(idx.size() + records.size(), idx.display_arena().size() + name_bytes, idx.folder_count() + dirs,
                    idx.path_pool().size() + path_bytes);
  map.reserve(map.size() + dirs);
  return dirs;
}

// What one apply call needs besides the index and the map, kept from one
// slice to the next: memory that is new to the process is slow to touch
// for the first time, so the scratch room is made once.
struct Applier::Inserted {
  explicit Inserted(index::Index& idx) : batch(idx) {}
  AddressTable table;
  index::Index::Batch batch;
  std::vector<std::string_view> match;
  std::vector<std::string> owned;
  std::vector<std::pair<std::string_view, uint32_t>> mapped;
};

Applier::Applier(index::Index& idx, DirMap& map, size_t folders)
    : idx_(idx), map_(map), inserted_(std::make_unique<Inserted>(idx)) {
  inserted_->table.reserve(folders);
}
Applier::~Applier() = default;

namespace {

// Each name's match form, made on all processors: a name that is its own
// match form (nearly all) is viewed where it is, the others are normalised
// into `owned`, one string per chunk of records.
void match_forms(std::span<const Rec> records, std::vector<std::string_view>& match,
                 std::vector<std::string>& owned) {
  constexpr size_t kChunk = 4096;
  const size_t chunks = (records.size() + kChunk - 1) / kChunk;
  match.resize(records.size());
  if (owned.size() < chunks) owned.resize(chunks);
  util::pool::parallel_for(chunks, 1, [&](size_t cb, size_t ce) {
    constexpr uint32_t kOwn = 0xFFFFFFFF;  // the name is its own match form
    std::vector<uint32_t> off, len;
    for (size_t c = cb; c < ce; ++c) {
      const size_t b = c * kChunk, e = std::min(records.size(), b + kChunk);
      std::string& text = owned[c];
      text.clear();
      off.assign(e - b, kOwn);
      len.assign(e - b, 0);
      // Offsets first and views after: the string moves while it grows.
      for (size_t i = b; i < e; ++i) {
        if (plain_lower_ascii(records[i].name)) continue;
        off[i - b] = static_cast<uint32_t>(text.size());
        text += entry::normalize_for_match(records[i].name);
        len[i - b] = static_cast<uint32_t>(text.size() - off[i - b]);
      }
      for (size_t i = b; i < e; ++i)
        match[i] = off[i - b] == kOwn ? records[i].name : std::string_view(text).substr(off[i - b], len[i - b]);
    }
  });
}

// Where a record goes: its folder's entry number, and whether the record
// is a folder itself.
struct Placement {
  uint32_t folder;
  bool dir;
};

// Finds each record's folder. Consecutive records nearly always share
// their folder's path object, and a folder this crawl inserted is found
// again by that object's address before its path is hashed.
class FolderLookup {
 public:
  FolderLookup(const AddressTable& inserted, const DirMap& map) : inserted_(inserted), map_(map) {}
  ~FolderLookup() {
    if (orphans_) util::log::debug("跳过 {} 条找不到所在文件夹的扫描记录", orphans_);
  }
  FolderLookup(const FolderLookup&) = delete;
  FolderLookup& operator=(const FolderLookup&) = delete;

  // The record's place, or nothing for a record whose folder is not in the
  // index: it is skipped, and the skipped are counted in one log line when
  // the lookup ends.
  template <typename BeforeMap>
  std::optional<Placement> place(const Rec& rec, BeforeMap&& before_map) {
    const uint32_t* folder = find(rec.parent, before_map);
    if (!folder) {
      ++orphans_;
      return std::nullopt;
    }
    return Placement{*folder, rec.kind == Rec::Kind::Dir};
  }

 private:
  // The folder's entry number, or null for a record whose folder is not
  // in the index. `before_map` runs before the map is asked, for a caller
  // whose map lags behind what it has inserted.
  template <typename BeforeMap>
  const uint32_t* find(const CrawlPath* parent, BeforeMap&& before_map) {
    if (!parent) return nullptr;
    if (parent == last_) return &last_id_;
    const uint32_t* found = inserted_.find(parent);
    if (!found) {
      before_map();
      found = map_.find(parent->view());
    }
    if (!found) {
      last_ = nullptr;
      return nullptr;
    }
    last_ = parent;
    last_id_ = *found;
    return &last_id_;
  }

  const AddressTable& inserted_;
  const DirMap& map_;
  const CrawlPath* last_ = nullptr;
  uint32_t last_id_ = 0;
  size_t orphans_ = 0;
};

}  // namespace

util::Status Applier::apply(std::span<const Rec> records) {
  if (records.size() < kParallelFrom) return apply_one_by_one(records);
  // The same steps as one record at a time, except that the entries go
  // into a batch that is written on all processors. Whatever the batch
  // cannot take, and every lookup in the map, first has what came before
  // it written.
  Inserted& kept = *inserted_;
  match_forms(records, kept.match, kept.owned);
  const std::vector<std::string_view>& match = kept.match;
  index::Index::Batch& batch = kept.batch;
  batch.clear();
  batch.reserve(records.size());
  auto& mapped = kept.mapped;
  mapped.clear();
  auto commit = [&] {
    batch.commit();
    map_.insert_many(mapped);
    mapped.clear();
  };
  AddressTable& inserted = inserted_->table;
  FolderLookup folders(inserted, map_);
  // Looked up this many records ahead, so that the table's slots and the
  // folders' path objects are in the cache when their turn comes.
  constexpr size_t kAhead = 64;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i + kAhead < records.size()) {
      const Rec& ahead = records[i + kAhead];
      if (ahead.parent != records[i + kAhead - 1].parent) inserted.prefetch(ahead.parent);
      if (ahead.path) {
        inserted.prefetch(ahead.path);
        __builtin_prefetch(ahead.path);
      }
    }
    const Rec& rec = records[i];
    const std::optional<Placement> at = folders.place(rec, [&] {
      if (!batch.empty()) commit();
    });
    if (!at) continue;
    const auto [last_id, dir] = *at;
    std::optional<uint32_t> id = batch.add(rec.name, match[i], last_id, dir);
    if (!id) {
      commit();
      auto one = idx_.insert_with_match(rec.name, match[i], last_id, dir ? kFolder : 0);
      if (!one)
        return util::fail(
            std::move(one.error()).context(fmt::format("无法把 {}/{} 加入索引", rec.parent->view(), rec.name)));
      if (dir && rec.path) map_.insert(rec.path->view(), *one);
      id = *one;
    } else if (dir && rec.path) {
      mapped.emplace_back(rec.path->view(), *id);
    }
    if (dir && rec.path) inserted.insert(rec.path, *id);
  }
  commit();
  return {};
}

util::Status Applier::apply_one_by_one(std::span<const Rec> records) {
  AddressTable& inserted = inserted_->table;
  FolderLookup folders(inserted, map_);
  for (const Rec& rec : records) {
    const std::optional<Placement> at = folders.place(rec, [] {});
    if (!at) continue;
    const auto [last_id, dir] = *at;
    // Nearly every name is lower-case ASCII, its own match form: no
    // normalising and no copy.
    auto id = plain_lower_ascii(rec.name)
                  ? idx_.insert_with_match(rec.name, rec.name, last_id, dir ? kFolder : 0)
                  : idx_.insert(rec.name, last_id, dir ? kFolder : 0);
    if (!id)
      return util::fail(std::move(id.error()).context(fmt::format("无法把 {}/{} 加入索引", rec.parent->view(), rec.name)));
    if (dir && rec.path) {
      map_.insert(rec.path->view(), *id);
      inserted.insert(rec.path, *id);
    }
  }
  return {};
}

util::Status apply_records(index::Index& idx, DirMap& map, std::span<const Rec> records) {
  // A whole crawl applied at once gets its room in one step instead of by
  // repeated doubling; slices applied one by one keep the usual growth.
  const size_t folders = records.size() > idx.size() ? reserve_for(idx, map, records) : 0;
  return Applier(idx, map, folders).apply(records);
}

util::Result<Scan> scan_roots(std::span<const std::string> roots, std::span<const std::string> excludes,
                              unsigned threads, util::fs::FolderReader& reader) {
  try {
    if (threads < 2) return scan_sequential(roots, excludes, reader);
    Scan scan;
    DirMap map(&scan.index);
    if (auto s = seed_roots(scan.index, map, roots); !s) return std::unexpected(std::move(s.error()));
    Collected c = collect_records(roots, excludes, threads, reader);
    if (auto s = apply_records(scan.index, map, c.records); !s) return std::unexpected(std::move(s.error()));
    scan.gaps = std::move(c.gaps);
    scan.map = std::move(map);
    return scan;
  } catch (const std::exception& e) {
    return util::fail("扫描失败：{}", e.what());
  }
}

uint32_t remove_prefix(index::Index& idx, DirMap& map, std::string_view prefix) {
  const uint32_t before = idx.live();
  std::vector<uint32_t> ids;
  for (const auto& [path, id] : map.under(prefix))
    if (id < idx.size()) ids.push_back(id);
  // One forward pass over the table takes every listed folder with its
  // subtree (the index never recurses), so depth cannot matter.
  idx.remove_many(ids);
  map.erase_under(prefix);
  const uint32_t after = idx.live();
  return before > after ? before - after : 0;
}

}  // namespace engine::scanner
