// The daemon calls only the desktop application makes: the version probe
// of its engine launcher, and reading and setting the external-volume
// preferences for its settings window. One connection and one request each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/client.h"

namespace client {

struct VolumePrefsOutcome {
  bool auto_ = false;  // "auto" on the wire
  std::vector<std::string> excluded;
  std::optional<std::string> message;
  bool operator==(const VolumePrefsOutcome&) const = default;
};

// The version a running daemon reports; nothing when no daemon answers, the
// exchange fails, the answer is not a status or its version is empty.
std::optional<std::string> daemon_version(const DaemonPaths& paths, const CallOptions& options = {});

util::Result<VolumePrefsOutcome> volumes_prefs(const DaemonPaths& paths, const CallOptions& options = {});

// The answer holds the preferences now in force, after the daemon's own
// clean-up of the names.
util::Result<VolumePrefsOutcome> set_volume_prefs(const DaemonPaths& paths, bool auto_, std::vector<std::string> excluded,
                                                  const CallOptions& options = {});

// The shared body of the two volume calls; no answer from "index.bin".
util::Result<VolumePrefsOutcome> volumes_call(const DaemonPaths& paths, protocol::Request request,
                                              const CallOptions& options = {});

}  // namespace client
