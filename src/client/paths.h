// Where the daemon's files live: one data directory under the user's home,
// shared by the daemon, the command line and the menu-bar application.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace client {

struct DaemonPaths {
  std::string data_dir;

  // HOME joined with "Library/Application Support/tovalo".
  static DaemonPaths from_home(std::string_view home);
  // From the environment's HOME; nothing when HOME is unset, empty or
  // relative (either would put the data directory under whatever folder the
  // program happens to run in). Callers report that themselves.
  static std::optional<DaemonPaths> from_env();

  // Refuses a data directory that someone else could have changed: one
  // owned by another user or writable by group or others, also when it is
  // reached through a symbolic link, or something other than a folder.
  // A missing one is fine: whoever creates it creates it 0700.
  util::Status check_private() const;

  std::string index_file() const;   // "index.bin"
  std::string config_file() const;  // "config.toml"
  std::string socket() const;       // "daemon.sock"
  std::string log_file() const;     // "daemon.log"
  std::string lock_file() const;    // "daemon.lock", held by the running daemon

  bool operator==(const DaemonPaths&) const = default;
};

}  // namespace client
