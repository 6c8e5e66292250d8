#include "util/folder_reader.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace util::fs {
namespace {

// A name as a C string. A single name (at most NAME_MAX bytes) is copied to
// the stack; only a long path takes an allocation.
class CName {
 public:
  explicit CName(std::string_view name) {
    if (name.size() < sizeof small_) {
      std::memcpy(small_, name.data(), name.size());
      small_[name.size()] = 0;
      str_ = small_;
    } else {
      big_.assign(name);
      str_ = big_.c_str();
    }
  }
  const char* c_str() const { return str_; }

 private:
  char small_[NAME_MAX + 1];
  std::string big_;
  const char* str_;
};

// openat(2), except that a name longer than PATH_MAX, which cannot be
// passed at once, is resolved in pieces, each relative to the last: the
// same walk the kernel does, without the length limit. Returns the
// descriptor or -1 with errno set.
int open_folder(int parent, std::string_view name, int flags) {
  int fd = ::openat(parent, CName(name).c_str(), flags);
  if (fd >= 0 || errno != ENAMETOOLONG) return fd;
  std::string_view rest = name;
  Fd base;
  constexpr size_t kMax = PATH_MAX - 1;
  while (rest.size() > kMax) {
    size_t cut = rest.substr(0, kMax + 1).rfind('/');
    if (cut == std::string_view::npos) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const std::string piece(cut == 0 ? std::string_view("/") : rest.substr(0, cut));
    int next = ::openat(base ? base.get() : parent, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return -1;
    base.reset(next);
    rest.remove_prefix(cut + 1);
  }
  return ::openat(base ? base.get() : parent, CName(rest.empty() ? std::string_view(".") : rest).c_str(), flags);
}

class Disk final : public FolderReader {
 public:
  Result<Fd> open(int parent, std::string_view name, Follow follow) override {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow == Follow::No ? O_NOFOLLOW : 0);
    const int fd = open_folder(parent, name, flags);
    if (fd < 0) return fail(last_os_error());
    return Fd(fd);
  }

  Result<bool> read(int folder, ListBuffer& buffer) override {
    buffer.set_filled(0);
    for (;;) {
      const ssize_t n = ::getdents64(folder, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error());
      }
      buffer.set_filled(static_cast<size_t>(n));
      return n > 0;
    }
  }

  Result<struct stat> lstat(int folder, std::string_view name) override {
    struct stat st {};
    const int r = name.empty() ? ::fstat(folder, &st) : ::fstatat(folder, CName(name).c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (r != 0) return fail(last_os_error());
    return st;
  }
};

}  // namespace

bool ListBuffer::append(std::string_view name, unsigned char type) {
  const size_t head = offsetof(struct dirent64, d_name);
  const size_t len = (head + name.size() + 1 + 7) & ~size_t{7};
  if (len > size_ - filled_ || len > UINT16_MAX) return false;
  char* at = data_.get() + filled_;
  std::memset(at, 0, len);
  auto* d = reinterpret_cast<struct dirent64*>(at);
  d->d_reclen = static_cast<unsigned short>(len);
  d->d_type = type;
  std::memcpy(at + head, name.data(), name.size());
  filled_ += len;
  return true;
}

FolderReader& disk() {
  // Never destroyed: detached daemon threads may still list folders while
  // the process runs its exit handlers.
  static Disk* d = new Disk;
  return *d;
}

}  // namespace util::fs
