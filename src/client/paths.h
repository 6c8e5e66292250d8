// Where the daemon's files live: one data directory under the user's home,
// shared by the daemon, the command line and the menu-bar application.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace client {

// The files of the data directory that are replaced whole through a
// temporary beside them (util::fs::tmp_path_for), by the daemon alone: the
// index, the permission gaps of the crawl behind it, and the settings. A
// write cut short leaves its temporary behind; the next daemon's start
// removes those of every other process.
inline constexpr std::string_view kIndexFile = "index.bin";
inline constexpr std::string_view kGapsFile = "index.gaps";
inline constexpr std::string_view kConfigFile = "config.toml";
inline constexpr std::array<std::string_view, 3> kReplacedFiles{kIndexFile, kGapsFile, kConfigFile};

// The pid whose write left `name` (a name in the data directory) when it is
// a temporary of one of kReplacedFiles; 0 when it is not.
pid_t temporary_writer(std::string_view name);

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
