#include "client/paths.h"

#include <cstdlib>

#include "util/paths.h"

namespace client {

DaemonPaths DaemonPaths::from_home(std::string_view home) {
  return DaemonPaths{util::paths::join(home, "Library/Application Support/tovalo")};
}

std::optional<DaemonPaths> DaemonPaths::from_env() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return from_home(home);
}

std::string DaemonPaths::index_file() const { return util::paths::join(data_dir, "index.bin"); }
std::string DaemonPaths::config_file() const { return util::paths::join(data_dir, "config.toml"); }
std::string DaemonPaths::socket() const { return util::paths::join(data_dir, "daemon.sock"); }
std::string DaemonPaths::log_file() const { return util::paths::join(data_dir, "daemon.log"); }

}  // namespace client
