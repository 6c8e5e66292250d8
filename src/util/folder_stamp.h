// What statx tells of a folder beyond stat: kept apart from the headers
// that declare the C library's own statx record, which lacks these fields.
#pragma once

#include <cstdint>
#include <string>

namespace util::mounts {

struct FolderStamp {
  uint64_t unique_mount_id = 0;  // 0: the kernel gives none
  int64_t born_sec = 0;          // 0 with born_nsec 0: no birth time
  uint32_t born_nsec = 0;
};

// Nothing set when the path cannot be read.
FolderStamp folder_stamp(const std::string& path);

}  // namespace util::mounts
