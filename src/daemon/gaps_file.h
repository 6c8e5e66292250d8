// The permission gaps of the last full crawl, kept beside "index.bin" in a
// small file of the daemon's own ("index.gaps"), so that a start from the
// index file still reports the folders that crawl could not read: the file
// holds no trace of them, and nothing else would until the next crawl.
//
// The file names the build time of the crawl it belongs to; a start uses
// it only when that is the build time "index.bin" names. Bounded: at most
// kMaxSavedGaps gaps and kMaxGapsFileBytes bytes, and checked whole on
// load, like every other file the daemon reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/paths.h"
#include "protocol/messages.h"
#include "util/error.h"

namespace tovalo::daemon {

inline constexpr size_t kMaxSavedGaps = 10'000;
inline constexpr size_t kMaxGapsFileBytes = 4u << 20;

struct SavedGaps {
  uint64_t built_at = 0;
  std::vector<protocol::Gap> gaps;
  bool operator==(const SavedGaps&) const = default;
};

std::string gaps_file(const client::DaemonPaths& paths);

// The file's bytes: the gaps in order, as many as the bounds allow.
std::string encode_gaps(uint64_t built_at, std::span<const protocol::Gap> gaps);
util::Result<SavedGaps> decode_gaps(std::string_view bytes);

// Replaces the file atomically (a temporary beside it, mode 0600, renamed).
util::Status save_gaps(const std::string& file, uint64_t built_at, std::span<const protocol::Gap> gaps);
util::Result<SavedGaps> load_gaps(const std::string& file);

struct EngineState;

// After a write of "index.bin": saves the state's gaps with its build time,
// unless the file holds them already. A failure is logged; the next write
// tries again.
void persist_gaps(EngineState& state, const client::DaemonPaths& paths);

// The stop's own final write of "index.bin", under persist_lock: the gaps
// that folder diffs found since the last write go with it.
void persist_gaps_at_stop(EngineState& state, const client::DaemonPaths& paths);

// After a start from "index.bin": the gaps of the crawl that made it, when
// the file has them, in place of an empty list. Logged when the file is
// there but cannot be used.
void restore_gaps(EngineState& state, const client::DaemonPaths& paths);

}  // namespace tovalo::daemon
