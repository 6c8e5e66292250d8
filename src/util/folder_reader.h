// The one way the engine reads folders: open a folder relative to an open
// parent, list it, look up an item's own status. The crawler, the event
// stream's watch walk and the folder diff all go through a FolderReader, so
// open flags, "." and ".." and errno handling live here once, and a test
// can stand in for the disk (a forwarding reader that removes a folder just
// before it is opened, or fails a listing half way).
//
// Names are raw bytes, exactly as the file system holds them: nothing here
// converts, checks or normalises them, so a name that is not valid UTF-8
// reaches the caller unchanged.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "util/error.h"
#include "util/fs.h"

namespace util::fs {

// The parent for a name that is a whole path (relative to the working
// folder when it does not start with '/').
inline constexpr int kNoFolder = AT_FDCWD;

// Whether a symbolic link in the last component of the name is followed. A
// folder found by a listing is opened with Follow::No, so that a link put in
// its place since is not followed; a root given by the user may be a link.
enum class Follow : bool { No, Yes };

// One item of a listing; never "." or "..".
struct FolderItem {
  std::string_view name;  // raw on-disk bytes, valid until the next read into the buffer
  unsigned char type = 0;  // the listing's DT_* value; DT_UNKNOWN when it does not say
};

// Scratch space for listings, reused from folder to folder (a walk of many
// folders is mostly system calls, and an allocation per folder would
// show), and the items of the last read, walked in place: a reader is
// called once per batch of items, never once per item.
class ListBuffer {
 public:
  static constexpr size_t kDefaultBytes = 64 * 1024;
  explicit ListBuffer(size_t bytes = kDefaultBytes) : data_(std::make_unique<char[]>(bytes)), size_(bytes) {}

  class Iterator {
   public:
    FolderItem operator*() const {
      const auto* d = record();
      return FolderItem{std::string_view(d->d_name), d->d_type};
    }
    Iterator& operator++() {
      at_ += record()->d_reclen;
      skip_dots();
      return *this;
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    friend class ListBuffer;
    Iterator(const char* at, const char* end) : at_(at), end_(end) { skip_dots(); }
    const struct dirent64* record() const { return reinterpret_cast<const struct dirent64*>(at_); }
    void skip_dots() {
      while (at_ < end_) {
        const char* n = record()->d_name;
        if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))) return;
        at_ += record()->d_reclen;
      }
    }
    const char* at_;
    const char* end_;
  };
  Iterator begin() const { return Iterator(data_.get(), data_.get() + filled_); }
  Iterator end() const { return Iterator(data_.get() + filled_, data_.get() + filled_); }

  // For readers: the whole space, and how much of it the last read filled
  // with dirent64 records (the layout getdents64 leaves).
  char* data() { return data_.get(); }
  size_t size() const { return size_; }
  void set_filled(size_t bytes) { filled_ = bytes; }
  // For readers that are not the disk: adds one item in that layout after
  // the filled part; false when it does not fit.
  bool append(std::string_view name, unsigned char type);

 private:
  std::unique_ptr<char[]> data_;
  size_t size_;
  size_t filled_ = 0;
};

class FolderReader {
 public:
  virtual ~FolderReader() = default;

  // Opens the folder `name` for listing, relative to the open folder
  // `parent` (kNoFolder: `name` is a path). Fails with the errno of the
  // refusal (EACCES, ENOENT, ENOTDIR also for a link with Follow::No, ...).
  virtual Result<Fd> open(int parent, std::string_view name, Follow follow) = 0;

  // Reads the open folder's next items into `buffer`, replacing what it
  // held; false at the end of the listing.
  virtual Result<bool> read(int folder, ListBuffer& buffer) = 0;

  // The item's own status (a symbolic link is not followed); an empty
  // `name` means the open folder itself.
  virtual Result<struct stat> lstat(int folder, std::string_view name) = 0;
};

// Every item of the open folder, from where its read position stands:
// `on_item(const FolderItem&)` returns false to stop. A failed read ends
// the listing with its error; the items already passed stay passed.
template <typename OnItem>
Status list(FolderReader& reader, int folder, ListBuffer& buffer, OnItem&& on_item) {
  for (;;) {
    auto more = reader.read(folder, buffer);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    for (const FolderItem& item : buffer)
      if (!on_item(item)) return {};
  }
}

// The real file system. Paths longer than PATH_MAX are opened piecewise, so
// no depth is out of reach.
FolderReader& disk();

}  // namespace util::fs
