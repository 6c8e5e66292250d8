#include "client/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/paths.h"

namespace client {

DaemonPaths DaemonPaths::from_home(std::string_view home) {
  return DaemonPaths{util::paths::join(home, "Library/Application Support/tovalo")};
}

std::optional<DaemonPaths> DaemonPaths::from_env() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return from_home(home);
}

util::Status DaemonPaths::check_private() const {
  struct stat st {};
  // stat follows a link: what matters is the folder the files land in.
  if (::stat(data_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return util::fail(util::last_os_error().context(fmt::format("无法检查数据目录 {}", data_dir)));
  }
  if (!S_ISDIR(st.st_mode)) return util::fail("数据目录 {} 不是文件夹,拒绝使用", data_dir);
  if (st.st_uid != ::geteuid())
    return util::fail("数据目录 {} 的属主是 uid {}(不是当前用户 uid {}),拒绝使用", data_dir, st.st_uid, ::geteuid());
  if (st.st_mode & 022)
    return util::fail("数据目录 {} 的权限 {:04o} 允许其他用户写入,拒绝使用;请执行 chmod 700 \"{}\"", data_dir,
                      st.st_mode & 07777, data_dir);
  return {};
}

pid_t temporary_writer(std::string_view name) {
  for (std::string_view file : kReplacedFiles)
    if (pid_t pid = util::fs::tmp_writer(name, file)) return pid;
  return 0;
}

std::string DaemonPaths::index_file() const { return util::paths::join(data_dir, kIndexFile); }
std::string DaemonPaths::config_file() const { return util::paths::join(data_dir, kConfigFile); }
std::string DaemonPaths::socket() const { return util::paths::join(data_dir, "daemon.sock"); }
std::string DaemonPaths::log_file() const { return util::paths::join(data_dir, "daemon.log"); }
std::string DaemonPaths::lock_file() const { return util::paths::join(data_dir, "daemon.lock"); }

}  // namespace client
