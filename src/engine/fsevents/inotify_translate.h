// Turning raw inotify records into stream events, with no system calls of
// its own: the watch table (which folder each watch descriptor stands for),
// the pairing of the two halves of a rename, and what a lost queue means.
// Whatever needs the kernel (placing watches on a new subtree, dropping
// watches, rebuilding them all) is asked of a Host, so the whole translation
// can be driven with hand-made records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::fsevents::inotify {

// What every watch asks the kernel for: names appearing, disappearing and
// moving, the watched folder itself going away, and attribute changes, for
// a folder's permissions decide whether its contents can be read. Content
// changes are of no interest (the index holds names only). IN_EXCL_UNLINK
// keeps a deleted file that is still open from reporting anything further.
uint32_t watch_mask();

// One record as read(2) returns it from an inotify descriptor.
struct Record {
  int wd = -1;
  uint32_t mask = 0;
  uint32_t cookie = 0;
  std::string name;  // raw bytes, without the kernel's NUL padding
  bool operator==(const Record&) const = default;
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

  // Records a watch. False, with nothing changed, when the descriptor is
  // already known under another path: the same folder reached a second way
  // (a bind mount), which must not be walked again.
  bool add(int wd, std::string_view path, bool root = false);
  std::optional<std::string> path_of(int wd) const;
  bool is_root(int wd) const;
  std::optional<int> wd_of(std::string_view path) const;
  void erase(int wd);
  // Takes every watch at or below `path` out of the table; returns their
  // descriptors, each folder's before those of the folders below it.
  std::vector<int> take_under(std::string_view path);
  // A folder moved within the watched tree: the kernel's watches follow it,
  // so only the paths at or below `from` are rewritten to lie below `to`.
  // Watches already recorded at or below `to` (an empty folder the move
  // replaced) are forgotten.
  void move_under(std::string_view from, std::string_view to);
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
  virtual void unwatch(int wd) = 0;
  // The kernel dropped records: throw every watch away and place them all
  // again from the roots (the table is cleared by the host).
  virtual void resync() = 0;
};

class Translator {
 public:
  // `lost_path` is the path given to the event that reports lost records.
  Translator(WatchTable& table, Host& host, std::string lost_path);

  void feed(const Record& r);
  // A rename's two halves arrive one after the other; a MOVED_FROM still
  // unpaired when the caller's short pairing window ends left the tree.
  void end_pairing();
  bool pairing() const { return pending_.has_value(); }

 private:
  struct PendingMove {
    uint32_t cookie;
    std::string path;
    bool dir;
  };
  void moved_out(const PendingMove& m);
  void self_event(const Record& r);
  void attributes_changed(const Record& r, const std::string& dir);

  WatchTable& table_;
  Host& host_;
  std::string lost_path_;
  std::optional<PendingMove> pending_;
};

}  // namespace engine::fsevents::inotify
