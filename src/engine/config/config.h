// The daemon's settings file "config.toml": the exclusion entries, whether
// local volumes are indexed automatically, and the volumes left out.
//
// Reading never fails: a missing file is the defaults, and a file that cannot
// be read or parsed is the defaults plus a warning, so a typo never stops the
// daemon. Writing produces one fixed text per record (hand-written, so the
// file stays the same byte for byte and diffs stay readable) and replaces the
// file atomically; a user's file that could not be used is kept aside rather
// than overwritten.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace engine::config {

struct Config {
  // Stored verbatim; their meaning belongs to the crawler's exclusion test.
  std::vector<std::string> excluded;
  bool auto_index_volumes = true;
  std::vector<std::string> volumes_excluded;

  bool operator==(const Config&) const = default;
};

// The eight built-in exclusion entries, automatic volume indexing on, no
// excluded volumes.
Config default_config();

// The largest config.toml read: a few lines are all it ever needs, and a
// file of gigabytes (a sparse one costs nothing to make) must not be read
// into memory before the daemon is ready.
inline constexpr size_t kMaxConfigBytes = 1 << 20;

// Reads the record from `path`. A missing file gives the defaults silently;
// an unreadable, oversize or unparsable one (or a known key of the wrong
// type) gives the defaults and one warning naming the path and the reason.
Config load(const std::string& path);

// Writes `config` to `path` through a temporary file beside it, flushed to
// the device before the rename. Creates the parent folder (0700) when it is
// missing. If the file currently at `path` cannot be read or parsed, it is
// first kept as "<path>.invalid" (or "<path>.invalid.N" when that name is
// taken) and a warning says where it went; when it cannot be kept, nothing is
// replaced and the error is returned.
util::Status save(const Config& config, const std::string& path);

// The exact text `save` writes.
std::string to_toml(const Config& config);

// Reads a document by the file's rules; the error text is the TOML reader's
// description, with the line and column.
util::Result<Config> from_toml(std::string_view text);

}  // namespace engine::config
