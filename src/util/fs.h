// Thin wrappers over the file calls the engine needs, with errno turned into
// util::Error here and nowhere else.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util::fs {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  // close(2) with its error, for writers that must know the data went out.
  Status close();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes all of `data`, repeating writes interrupted by a signal; a write
// that writes nothing fails with "failed to write whole buffer".
Status write_all(int fd, std::string_view data);

// fsync, repeated when interrupted.
Status sync(int fd);

// The step of replace_file that failed, for callers whose messages tell
// writing the temporary file apart from putting it in place.
enum class ReplaceStep { Write, Rename };

struct ReplaceOptions {
  unsigned mode = 0600;
  // Flush the data to the storage device before the rename.
  bool flush = true;
  // When set, receives the failing step.
  ReplaceStep* failed_step = nullptr;
};

// The temporary path beside `target` that a replacing write goes through:
// "<file name>.<pid>.<sequence>.tmp" in the target's folder, the sequence
// being process-wide and starting at 0. Fails, without taking a sequence
// number, when the target has no file name.
Result<std::string> tmp_path_for(const std::string& target);

// The pid in `name` when it is the name tmp_path_for gives a temporary of
// a file named `target_name` ("<target_name>.<pid>.<sequence>.tmp"); 0
// when it is not.
pid_t tmp_writer(std::string_view name, std::string_view target_name);

// Creates the fresh file `tmp` (O_EXCL|O_NOFOLLOW, so a planted file or link
// is never written through) with `data`, flushed when asked. On failure the
// file is removed. For writers that must do something between writing the
// new file and renaming it into place.
Status write_new_file(const std::string& tmp, std::string_view data, ReplaceOptions options = {});

// What a piecewise writer does with the open file: writes its data (with
// write_all, as often as it likes) and returns the first failure.
using FileWriter = std::function<Status(int fd)>;

// write_new_file and replace_file for data written piece by piece, never
// whole in memory.
Status write_new_file_with(const std::string& tmp, const FileWriter& write, ReplaceOptions options = {});
Status replace_file_with(const std::string& target, const std::string& tmp, const FileWriter& write,
                         ReplaceOptions options = {});

// Writes `data` to the fresh temporary file `tmp` (which must not exist; it
// is created with O_EXCL|O_NOFOLLOW so a planted file or link is never
// written through) and renames it onto `target`. On any failure the
// temporary file is removed and the target is left as it was.
Status replace_file(const std::string& target, const std::string& tmp, std::string_view data,
                    ReplaceOptions options = {});

// Creates the folder and its missing parents; the last one, when made here,
// gets `mode`. An existing folder is left as it is: its mode is its
// owner's choice, and one too open is for the caller to refuse (see
// client::DaemonPaths::check_private), never to make acceptable.
Status create_dirs(const std::string& path, unsigned mode = 0700);

// The path with every symbolic link, "." and ".." resolved (realpath).
Result<std::string> canonical(const std::string& path);
// canonical(path), or the path itself when it cannot be resolved.
std::string canonical_or_self(const std::string& path);

// Reads a whole regular file. Anything else is refused without blocking: a
// FIFO left in a settings file's place would otherwise hang the reader.
// A file of more than `max_bytes` is refused before any of it is read (a
// sparse file of gigabytes costs nothing to make), and so is one that grows
// past it while it is read.
inline constexpr size_t kNoSizeLimit = static_cast<size_t>(-1);
Result<std::string> read_file(const std::string& path, size_t max_bytes = kNoSizeLimit);

}  // namespace util::fs
