#include "util/folder_stamp.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace util::mounts {
namespace {

// Newer kernels than these headers know.
#ifndef STATX_MNT_ID_UNIQUE
constexpr unsigned kMntIdUnique = 0x00004000U;
#else
constexpr unsigned kMntIdUnique = STATX_MNT_ID_UNIQUE;
#endif

}  // namespace

FolderStamp folder_stamp(const std::string& path) {
  FolderStamp out;
  struct statx sx {};
  const unsigned mask = STATX_BTIME | kMntIdUnique;
  if (::syscall(SYS_statx, AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, mask, &sx) != 0) return out;
  if (sx.stx_mask & kMntIdUnique) out.unique_mount_id = sx.stx_mnt_id;
  if (sx.stx_mask & STATX_BTIME) {
    out.born_sec = sx.stx_btime.tv_sec;
    out.born_nsec = sx.stx_btime.tv_nsec;
  }
  return out;
}

}  // namespace util::mounts
