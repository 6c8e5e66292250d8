#include "app/home.h"

#include "client/paths.h"

namespace tovalo_app::home {

util::Result<std::string> data_dir_for(const char* home) {
  if (!home || home[0] != '/') return util::fail("HOME 未设置,无法确定数据目录");
  return client::DaemonPaths::from_home(home).data_dir;
}

}  // namespace tovalo_app::home
