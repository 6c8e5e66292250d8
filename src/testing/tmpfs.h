// Small tmpfs mounts that stand in for removable disks in tests. Mounting
// needs privileges (CI runs as root); tests ask mount_denied() first and
// skip with its reason. A mount is always undone when its object goes, also
// when the test failed, so no test leaves a mount behind.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace tvltest {

class TmpfsMount {
 public:
  // Creates `path` when missing and mounts a 4 MiB tmpfs on it; mounted()
  // says whether that worked, error() why not.
  explicit TmpfsMount(std::string path) : path_(std::move(path)) {
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    if (::mount("tvltest", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") == 0)
      mounted_ = true;
    else
      error_ = std::strerror(errno);
  }
  ~TmpfsMount() { unmount(); }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  // Takes the volume away; lazily when something still holds it open, so
  // the mount point is free at once either way.
  bool unmount() {
    if (!mounted_) return true;
    if (::umount2(path_.c_str(), 0) != 0 && ::umount2(path_.c_str(), MNT_DETACH) != 0) return false;
    mounted_ = false;
    return true;
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// Why this process cannot mount, or nothing when it can: tries one mount
// under `scratch` (an existing folder) and undoes it.
inline std::optional<std::string> mount_denied(const std::string& scratch) {
  TmpfsMount probe(scratch + "/.mount-probe");
  std::optional<std::string> why;
  if (!probe.mounted()) why = "mounting a tmpfs is not permitted here (" + probe.error() + ")";
  probe.unmount();
  ::rmdir((scratch + "/.mount-probe").c_str());
  return why;
}

}  // namespace tvltest
