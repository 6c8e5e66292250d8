// Turning raw inotify records into stream events, with no system calls of
// its own: the watch table (which folder each watch stands for), the
// pairing of the two halves of a rename, and what a lost queue means.
// Whatever needs the kernel (placing watches on a new subtree, dropping
// watches, rebuilding them all) is asked of a Host, so the whole translation
// can be driven with hand-made records.
//
// A stream may read from several inotify instances: each instance's records
// come in its kernel order, but nothing orders two instances' records, so
// the translator keeps one queue per instance and pairs a rename's halves
// by their cookie, whichever instances they came from.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine::fsevents::inotify {

// What every watch asks the kernel for: names appearing, disappearing and
// moving, the watched folder itself going away, and attribute changes, for
// a folder's permissions decide whether its contents can be read. Content
// changes are of no interest (the index holds names only). IN_EXCL_UNLINK
// keeps a deleted file that is still open from reporting anything further.
uint32_t watch_mask();

// The most inotify instances one stream reads.
inline constexpr size_t kMaxInstances = 16;

// A watch as the table knows it: the instance it was placed on and the
// descriptor that instance gave it (descriptors of two instances may be
// equal). A key of instance 0 is its descriptor.
using WatchKey = int64_t;
inline constexpr WatchKey kNoWatch = -1;
constexpr WatchKey watch_key(uint32_t instance, int wd) {
  return static_cast<WatchKey>((static_cast<uint64_t>(instance) << 32) | static_cast<uint32_t>(wd));
}
constexpr uint32_t key_instance(WatchKey key) { return static_cast<uint32_t>(static_cast<uint64_t>(key) >> 32); }
constexpr int key_wd(WatchKey key) { return static_cast<int>(static_cast<uint32_t>(key)); }

// One record as read(2) returns it from an inotify descriptor, with the
// number of the stream's instance it was read from.
struct Record {
  int wd = -1;
  uint32_t mask = 0;
  uint32_t cookie = 0;
  std::string name;  // raw bytes, without the kernel's NUL padding
  uint32_t instance = 0;
  bool operator==(const Record&) const = default;
  WatchKey key() const { return watch_key(instance, wd); }
};

// Splits the bytes of one read into records. A record cut short at the end
// (the kernel never writes one) is dropped.
std::vector<Record> parse_records(std::string_view bytes);
// The bytes the kernel writes for a record (name NUL-padded to a multiple of
// 16); what tests and benchmarks feed to parse_records.
std::string encode_record(const Record& r);

// The path of an event that stands for a whole folder: the folder joined
// with ".". Its contents may have changed in ways no event reported (a
// folder that appeared with contents, or one that changed while nothing
// watched it), so the consumer must diff that folder, which is exactly the
// event path's parent.
std::string folder_event_path(std::string_view folder);

// Watch descriptor <-> folder path, for every folder being watched. Paths
// are the canonical path of a root followed by on-disk names.
//
// A crawl watches every folder of the tree, so the table keeps no path per
// watch: a row holds its own name and its parent row, and a path is rebuilt
// by walking up. A row whose parent is not in the table (a root, or a
// folder whose parent was not watched) holds its whole path instead. A
// folder moved within the tree is then one row changed, whatever lies
// below it. A row may outlive its watch while rows below it remain, as the
// place their paths go through.
class WatchTable {
 public:
  WatchTable();
  ~WatchTable();
  WatchTable(const WatchTable&) = delete;
  WatchTable& operator=(const WatchTable&) = delete;

  // Records a watch. False, with nothing changed, when the watch is
  // already known under another path: the caller tells whether that is the
  // same folder reached a second way (a bind mount), which must not be
  // walked again, or the folder seen at a new place (move_under).
  bool add(WatchKey wd, std::string_view path, bool root = false);
  std::optional<std::string> path_of(WatchKey wd) const;
  bool is_root(WatchKey wd) const;
  std::optional<WatchKey> wd_of(std::string_view path) const;
  void erase(WatchKey wd);
  // Takes every watch at or below `path` out of the table; returns them,
  // each folder's before those of the folders below it.
  std::vector<WatchKey> take_under(std::string_view path);
  // Whether a row lies at or below `path`, and whether one lies at it.
  bool holds(std::string_view path) const;
  bool has_row(std::string_view path) const;
  // A folder moved within the watched tree: the kernel's watches follow it,
  // so only the paths at or below `from` are rewritten to lie below `to`.
  // Watches already recorded at or below `to` (an empty folder the move
  // replaced) are forgotten, and given in `replaced` when asked for.
  void move_under(std::string_view from, std::string_view to, std::vector<WatchKey>* replaced = nullptr);
  size_t size() const;
  void clear();
  // Bytes held, for benchmarks.
  size_t memory_bytes() const;

 private:
  struct Tree;
  std::unique_ptr<Tree> t_;
};

class Host {
 public:
  virtual ~Host() = default;
  // Queues one event.
  virtual void emit(std::string path, uint32_t flags) = 0;
  // A folder appeared at `path` (created, moved in, or moved within the
  // tree): watch it and everything below it, and emit one folder event for
  // each of its folders once that folder's watch exists.
  virtual void adopt(const std::string& path) = 0;
  // The same for a folder just created: one that an earlier walk has
  // already placed at this path (a walk of a folder above it, made after
  // this one appeared) is left as it is, with everything below it.
  virtual void adopt_created(const std::string& path) { adopt(path); }
  // The permissions of the folder at `path` changed: the folders at or
  // below it that could not be watched for want of permission (made while
  // it was unreadable, say) are tried again, and those that get a watch
  // are reported like folders that appeared.
  virtual void permissions_changed(const std::string& path) { (void)path; }
  // The folder left the watched tree: remove its kernel watch.
  virtual void unwatch(WatchKey wd) = 0;
  // The kernel dropped records: throw every watch away and place them all
  // again from the roots (the table is cleared by the host).
  virtual void resync() = 0;
  // Whether `path` (not followed) is now the folder with this device and
  // inode number.
  virtual bool is_folder_at(const std::string& path, uint64_t dev, uint64_t ino) = 0;
};

// A watch placed from outside the translation (by a crawl, right before it
// reads the folder): where the crawl saw the folder, and which folder it is.
struct Placement {
  WatchKey key = kNoWatch;
  std::string path;
  uint64_t dev = 0, ino = 0;
  bool root = false;
};

class Translator {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a half of a rename waits for the other at most. The kernel
  // queues both within one rename, so this only covers a read that fell
  // between them.
  static constexpr auto kPairingWindow = std::chrono::milliseconds(5);

  // `lost_path` is the path given to the event that reports lost records.
  Translator(WatchTable& table, Host& host, std::string lost_path);

  // How many instances the records come from (one unless said).
  void set_instances(size_t n);
  // Queues one record behind those of its instance, then translates what
  // can be.
  void feed(const Record& r, Clock::time_point now = Clock::now());
  // Queues one record without translating anything yet.
  void queue(const Record& r, Clock::time_point now);
  // The caller has just read every instance once more: a half whose other
  // half was in none of them has none coming.
  void end_pass();
  // Translates every record that can be: each instance's in order, a
  // rename's halves as one step, a half whose other half is not coming as
  // a move out of or into the tree.
  void run(Clock::time_point now);
  // Nothing waits any more (a stop, or the caller's window ended): every
  // half still unpaired is a move out of or into the tree.
  void end_pairing();
  // Whether a half waits for its other half.
  bool pairing() const;
  // When a waiting half stops waiting, or nothing when none waits on time.
  std::optional<Clock::time_point> deadline() const;
  // Whether a waiting half needs the caller to read every instance again.
  bool wants_reread() const;
  // Puts a placement in the table. A placement is where the crawl saw the
  // folder, newer than every record not translated yet, so it wins over
  // what the table says: the folder met at a new place (moved on during the
  // crawl, perhaps into a part not yet read, where its rename's second half
  // was never reported) is moved there with everything below it, and a
  // record of the move that comes later finds nothing left to drop. A
  // placement whose path was already stale when it was made (the folder,
  // reached through an open parent, moved on meanwhile) goes nowhere: a
  // later placement or record puts the folder where it went. Watches left
  // without a row are added to `orphans`, for the caller to remove unless a
  // later placement puts them somewhere.
  void place(const Placement& p, std::vector<WatchKey>& orphans);
  // The last record queued from each instance, and whether every record up
  // to those has been translated: a caller that must know everything read
  // by some moment is handled (its marker) takes the first then, and waits
  // for the second.
  std::vector<uint64_t> marks() const;
  bool translated_up_to(const std::vector<uint64_t>& marks) const;

 private:
  struct Item {
    Record r;
    uint64_t seq = 0;   // within its instance
    uint64_t pass = 0;  // passes ended before it was queued
    Clock::time_point at;
    bool taken = false;  // translated early, as the other half of a move
  };
  struct Halves {
    Item* from = nullptr;
    Item* to = nullptr;
  };
  enum class Step { Done, Wait };

  bool several() const { return instances_ > 1; }
  bool is_half(const Record& r) const;
  Step step(size_t queue, Clock::time_point now);
  // A way out of every head waiting: the first half whose other half is
  // known is translated with it; when `all`, also a half alone.
  bool force_one(Clock::time_point now, bool all);
  void pop(size_t queue);
  void forget(const Item& it);
  bool next_is_overflow(size_t queue) const;
  void lost();
  void translate(const Record& r);
  void moved(const Record& from, const Record& to);
  void moved_out(const Record& from);
  void moved_in(const Record& to);
  std::optional<std::string> path_in(const Record& r) const;
  void self_event(const Record& r);
  void attributes_changed(const Record& r, const std::string& dir);

  WatchTable& table_;
  Host& host_;
  std::string lost_path_;
  size_t instances_ = 1;
  std::array<std::deque<Item>, kMaxInstances> queues_;
  std::array<uint64_t, kMaxInstances> next_seq_{};
  std::unordered_map<uint32_t, Halves> halves_;
  uint64_t passes_ = 0;
  bool overflowed_ = false;
  bool running_ = false;
};

}  // namespace engine::fsevents::inotify
