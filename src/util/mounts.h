// Mounted volumes as this machine shows them: the mount table of
// /proc/self/mountinfo, the folders where the desktop mounts removable
// disks, and which of their entries are local volumes worth indexing. The
// daemon and the application both decide with these functions, so the two
// always agree on what a volume is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace util::mounts {

struct Mount {
  std::string mount_point;  // escapes decoded: the path's own bytes
  std::string fs_type;      // "ext4", "fuse.sshfs", ...
  std::string source;
  // The mount's number and its file system's device ("major:minor"). Both
  // are handed out again once a mount is gone, so they tell two mounts
  // that exist at once apart, not a mount from the one made after it.
  uint64_t mount_id = 0;
  std::string device;
  bool operator==(const Mount&) const = default;
};

// What tells one mount of a path from another made there later: the
// mount table's number and device, with what the kernel adds that is not
// handed out again (a mount number unique for the boot, when it gives one,
// and the birth time of the mounted folder, when the file system keeps
// one).
struct MountIdentity {
  uint64_t mount_id = 0;
  std::string device;
  uint64_t unique_id = 0;
  int64_t born_sec = 0;
  uint32_t born_nsec = 0;
  bool operator==(const MountIdentity&) const = default;
};

// The identity of the mount at `path` (byte for byte, as mount_at finds
// it), or nothing when no mount is there.
std::optional<MountIdentity> identity_at(std::span<const Mount> mounts, const std::string& path);

// Decodes the kernel's escapes of a mountinfo field: a backslash followed by
// three octal digits stands for that byte (space, tab, newline and the
// backslash itself are written this way). Any other backslash stays.
std::string unescape(std::string_view field);

// One Mount per well-formed line, in the order of the text. Lines that do
// not have the mount point, the "-" separator and the type are skipped.
std::vector<Mount> parse_mountinfo(std::string_view text);

// The mount table of this process.
util::Result<std::vector<Mount>> read_mountinfo(const std::string& file = "/proc/self/mountinfo");

// File systems reached over a network (nfs, cifs, sshfs and the like).
bool is_network_type(std::string_view fs_type);

// The mount whose mount point is `path` byte for byte, or null. When several
// mounts share the point the last one wins: it hides the others.
const Mount* mount_at(std::span<const Mount> mounts, std::string_view path);

// The folders whose entries are volumes: the one folder named by
// TVL_VOLUMES_DIR when it is set (none when it is empty), otherwise
// /run/media/<user> and /media/<user> for the login name of the effective
// user, whether they exist or not.
std::vector<std::string> volume_folders();

// The login name of `uid` in text of the passwd file's form: the first
// line with that uid. The executable is static and cannot load the C
// library's name-service modules (one of them crashes a process that asks
// for a user the file does not list), so the file is read directly.
std::optional<std::string> login_name_in(std::string_view passwd, uint32_t uid);

// The volume a path lies in: one of `folders` joined with exactly one more
// component of the path (normalised), for that entry and everything below
// it. The folder itself, a path that differs in case and a relative path
// give nothing.
std::optional<std::string> volume_root_of(std::string_view path, std::span<const std::string> folders);

// Whether `path` is the mount point of a local volume: its final name is
// valid UTF-8 and does not begin with "."; it holds no NUL byte; it is a
// mount point byte for byte (a symbolic link to one is not); the file
// system is not a network one; and it is a folder.
bool is_local_volume(std::string_view path, std::span<const Mount> mounts);

// Every entry of the volume folders that is a local volume, sorted by path.
// A folder that cannot be listed gives nothing, as does an unreadable mount
// table; nothing is logged.
std::vector<std::string> list_local_volumes();

}  // namespace util::mounts
